/*
 * Applies the facts of one platform to injected readers of the environment and host name, so the
 * Windows and Linux rules can both run and be checked on either system. The computer name and
 * profile folder fall back to fixed text when a value is missing or not valid UTF-8; the
 * configuration and data folders come from one shared rule that may give no folder. is_valid_utf8
 * steps through a text one sequence at a time using utf8_sequence_length.
 */
#include "platform/platform.hpp"

#include <cstdint>

namespace mirl::platform {
namespace {

// Only these six ASCII characters are trimmed; other Unicode spaces stay in the name.
constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

// "  host\n" becomes "host"; a text of white space alone becomes empty.
std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(WHITE_SPACE);
  return text.substr(first, last - first + 1);
}

// A variable set to an empty value counts as unset.
bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// On Linux with XDG_CONFIG_HOME set to the relative "cfg", HOME "/home/u" and identifier "app",
// the variable is dropped and the result is "/home/u/.config/app".
std::optional<std::filesystem::path> folder_for(const PlatformFacts& facts, const EnvReader& env,
                                                const FolderRule& rule,
                                                std::string_view identifier) {
  std::optional<std::filesystem::path> base;
  if (auto value = env(rule.variable); is_set(value)) {
    std::filesystem::path path(*value);
    if (!rule.must_be_absolute || path.is_absolute()) base = std::move(path);
  }
  if (!base && !rule.home_default.empty()) {
    auto home = env(facts.profile_variable);
    // With no home there is no folder: unlike user_profile_dir_for, the profile fallback isn't
    // used.
    if (!is_set(home)) return std::nullopt;
    std::filesystem::path path(*home);
    if (rule.must_be_absolute && !path.is_absolute()) return std::nullopt;
    base = path / rule.home_default;
  }
  // Reached on Windows when APPDATA is unset, since its rules have no home default.
  if (!base) return std::nullopt;
  return *base / identifier;
}

}  // namespace

const PlatformFacts& this_platform() {
#ifdef _WIN32
  return WINDOWS;
#else
  return LINUX;
#endif
}

// For "é" (C3 A9): length 2, code (0x03 << 6) | 0x29 = 0xE9, at least 0x80, so 2. The overlong C0
// 80 gives code 0, below 0x80, so 0.
std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = static_cast<std::uint8_t>(text[0]);
  if (byte < 0x80) return 1;
  std::size_t length;
  std::uint32_t code;
  if ((byte & 0xE0) == 0xC0) {
    length = 2;
    code = byte & 0x1F;
  } else if ((byte & 0xF0) == 0xE0) {
    length = 3;
    code = byte & 0x0F;
  } else if ((byte & 0xF8) == 0xF0) {
    length = 4;
    code = byte & 0x07;
  } else {
    // A continuation byte or a byte of 0xF8 or above can't start a sequence.
    return 0;
  }
  // A sequence cut short by the end of the text is invalid.
  if (length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<std::uint8_t>(text[k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
  static constexpr std::uint32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < MIN_FOR_LENGTH[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return length;
}

// An empty text is valid.
bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string computer_name_fallback(const PlatformFacts& facts) {
  std::string text(facts.computer_name_template);
  // Only the first "{}" is filled: "This {}" with "computer" gives "This computer".
  if (auto slot = text.find("{}"); slot != std::string::npos)
    text.replace(slot, 2, facts.device_word);
  return text;
}

std::string computer_name_for(const PlatformFacts& facts, const EnvReader& env,
                              const HostNameReader& host_name) {
  auto name = facts.computer_name_source == NameSource::environment
                  ? env(facts.computer_name_variable)
                  : host_name();
  // Invalid UTF-8 or a blank name falls through to the fallback.
  if (name && is_valid_utf8(*name)) {
    auto trimmed = trim(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return computer_name_fallback(facts);
}

std::filesystem::path user_profile_dir_for(const PlatformFacts& facts, const EnvReader& env) {
  auto value = env(facts.profile_variable);
  // An empty value is kept; only an unset or invalid one takes the fallback.
  if (value && is_valid_utf8(*value)) return std::filesystem::path(*value);
  return std::filesystem::path(std::string(facts.profile_fallback));
}

std::optional<std::filesystem::path> config_dir_for(const PlatformFacts& facts,
                                                    const EnvReader& env,
                                                    std::string_view identifier) {
  return folder_for(facts, env, facts.config_folder, identifier);
}

std::optional<std::filesystem::path> data_dir_for(const PlatformFacts& facts, const EnvReader& env,
                                                  std::string_view identifier) {
  return folder_for(facts, env, facts.data_folder, identifier);
}

}  // namespace mirl::platform
