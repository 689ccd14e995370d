#pragma once
// The signed update fixtures of tests/fixtures: the test key pair and a package signed by it.

#include <filesystem>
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
// The .minisig text of `bytes` signed by the real minisign tool with the test key (or `key`, a
// secret-key file of tests/fixtures) and that trusted comment.
std::string minisign(std::string_view bytes, const std::string& trusted_comment,
                     const std::string& key = "update-key/test.key");
// An executable in a folder laid out as the install rules lay out the program's own, under
// `root`, with the marker, the keeper and the modules beside it: what an update may replace.
std::filesystem::path installed_program(const std::filesystem::path& root);

}  // namespace mirl::testing
