// The program's modules: the sound adapter, the update tools and the HTTP transfers lie beside
// the program and load with their libraries on first use; the program loads none of those
// libraries itself.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "audio/module_backend.hpp"
#include "desktop/update_tools.hpp"
#include "fixture_server.hpp"
#include "net/http_transport.hpp"
#include "platform/module.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

const std::filesystem::path BUILD_DIR = MIRL_BINARY_DIR;

// What the dynamic loader maps for the program before its main runs.
std::string libraries_before_main(const std::filesystem::path& program) {
  const std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + program.string() + "' 2>&1";
  std::string text;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), out)) > 0;) {
      text.append(buffer.data(), got);
    }
    ::pclose(out);
  }
  return text;
}

TEST(ProgramModules, TheProgramLoadsNoSoundArchiveSignatureOrHttpLibraryBeforeMain) {
  for (const char* program : {"mirl_desktop", "mirl_desktop_probe"}) {
    const auto listed = libraries_before_main(BUILD_DIR / program);
    ASSERT_NE(listed.find("libQt6WebEngineCore"), std::string::npos) << program << ":\n" << listed;
    // libcurl and its chain; TLS stays (the WebSocket speaks it through OpenSSL).
    ASSERT_NE(listed.find("libssl.so"), std::string::npos) << program << ":\n" << listed;
    for (const char* library :
         {"libpulse", "libsndfile", "libarchive", "libsodium", "libcurl", "libgnutls", "libnettle",
          "libp11-kit", "libldap", "liblber", "libssh2", "librtmp", "libsasl2", "libnghttp2",
          "libidn2", "libpsl"}) {
      EXPECT_EQ(listed.find(library), std::string::npos) << program << " loads " << library;
    }
  }
}

TEST(ProgramModules, AMissingSoundModuleIsAFailureOfTheCall) {
  testing::TempDir empty;
  audio::ModuleAudioBackend backend("mirl-test", empty.path());
  auto device = backend.default_input_device();
  ASSERT_FALSE(device);
  EXPECT_NE(device.error().find((empty.path() / audio::AUDIO_MODULE).string()), std::string::npos)
      << device.error();
  // Asked again, it tries again rather than keeping a half-made backend.
  EXPECT_FALSE(backend.default_output_device());
}

TEST(ProgramModules, TheSoundModuleLoadsAndAsksTheSoundServer) {
  testing::TempDir run;
  testing::EnvScope env;
  // No server there: the answer comes from the sound library, not from the loader.
  env.set("PULSE_SERVER", "unix:" + (run.path() / "none").string());
  audio::ModuleAudioBackend backend("mirl-test", BUILD_DIR);
  auto device = backend.default_input_device();
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().find("can't be loaded"), std::string::npos) << device.error();
  EXPECT_FALSE(backend.default_output_device());
}

TEST(ProgramModules, TheUpdateModuleChecksSignatures) {
  auto entry = platform::module_entry(UPDATE_MODULE, UPDATE_MODULE_ENTRY, BUILD_DIR);
  ASSERT_TRUE(entry) << entry.error();
  const auto* tools = reinterpret_cast<const UpdateTools* (*)()>(*entry)();
  ASSERT_NE(tools, nullptr);
  ASSERT_TRUE(tools->ed25519_verify && tools->install_package);

  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_keypair(key.data(), secret.data());
  const std::string text = "the package";
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);

  for (bool prehashed : {false, true}) {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    const auto& signed_bytes = prehashed ? std::span<const std::uint8_t>(digest) : message;
    crypto_sign_detached(signature.data(), nullptr, signed_bytes.data(), signed_bytes.size(),
                         secret.data());
    auto good = tools->ed25519_verify(signature, message, key, prehashed);
    ASSERT_TRUE(good) << good.error();
    EXPECT_TRUE(*good) << "prehashed " << prehashed;
    EXPECT_FALSE(*tools->ed25519_verify(signature, message, key, !prehashed));
    signature[7] ^= 1;
    EXPECT_FALSE(*tools->ed25519_verify(signature, message, key, prehashed));
  }
}

TEST(ProgramModules, TheHttpModuleSendsAndStopsTransfers) {
  using namespace std::chrono_literals;
  testing::FixtureServer server;
  server.script({{"method", "POST"}, {"path", "/upload"}, {"status", 201}, {"body", "taken"}});
  server.script({{"path", "/hang"}, {"hang", true}});
  auto loaded = net::load_http_transport(BUILD_DIR);
  ASSERT_TRUE(loaded) << loaded.error();
  const net::HttpTransport& transport = **loaded;
  EXPECT_NE(&transport, &net::linked_http_transport()) << "not the module's own";
  net::HttpShare* share = transport.open_share();
  ASSERT_NE(share, nullptr);

  net::HttpRequest upload{.method = "POST", .url = server.origin() + "/upload"};
  net::set_octet_stream_body(upload, {'p', 'a', 'r', 't'});
  auto reply = transport.send(share, upload, 10s, net::max_reply_body, std::stop_token{});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body_text(), "taken");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  EXPECT_EQ(requests[0].at("body"), "part");

  // The exit's stop wakes a transfer that waits on its socket.
  std::stop_source exit;
  auto hung = std::async(std::launch::async, [&] {
    return transport.send(share, {.method = "GET", .url = server.origin() + "/hang"}, std::nullopt,
                          net::max_reply_body, exit.get_token());
  });
  for (int tenth = 0; tenth < 100 && server.requests().size() < 2; ++tenth) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(server.requests().size(), 2u) << "the request never arrived";
  exit.request_stop();
  ASSERT_EQ(hung.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(hung.get(), std::unexpected(std::string(net::TRANSFER_CANCELLED_TEXT)));
  transport.close_share(share);
}

TEST(ProgramModules, AMissingHttpModuleNamesItsPath) {
  testing::TempDir empty;
  auto missing = net::load_http_transport(empty.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find((empty.path() / net::HTTP_MODULE).string()), std::string::npos)
      << missing.error();
}

// The first transfers start libcurl on whichever pool thread comes first, long after other
// threads exist: only a curl whose global start is thread-safe allows that.
TEST(ProgramModules, ThisCurlStartsSafelyOnAnyThread) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_THREADSAFE, 0) << "curl " << info->version;
}

TEST(ProgramModules, AreLookedForInTheFolderOfTheProgramsFile) {
  // The test program's own file, links resolved.
  EXPECT_EQ(platform::program_folder(), std::filesystem::canonical("/proc/self/exe").parent_path());
  auto missing = platform::module_entry("no_such_module.so", "entry");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find((platform::program_folder() / "no_such_module.so").string()),
            std::string::npos)
      << missing.error();
}

}  // namespace
}  // namespace mirl
