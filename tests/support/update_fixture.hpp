#pragma once
// The signed update fixtures of tests/fixtures: the test key pair and a package signed by it.

#include <string>
#include <string_view>

#include "desktop/updater.hpp"

namespace mirl::testing {

std::string fixture_text(const std::string& relative);  // of tests/fixtures
std::string base64_text(std::string_view bytes);
// Base64 of the test key pair's public-key file, as UpdaterConfig holds a key.
std::string test_update_key();
// tests/fixtures/updates/package.bin, checked against its signature.
VerifiedPackage verified_fixture_package();

}  // namespace mirl::testing
