/*
 * Maps a response's Content-Type to a file extension and adds that extension to a downloaded file
 * inside its task directory. The type is reduced to a bare lower-case name and looked up in a
 * fixed table; without a match the file keeps its name. The rename goes through the directory
 * lease, and a name already taken becomes a FileTypeError.
 */
#include "app/Networking/trusted_input_file_type.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/unicode/unicode.h"

namespace tolvane {

// Changes A to Z only, so the result does not depend on the locale and bytes outside ASCII stay as
// they are.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> TrustedInputFileType::fileExtension(const std::optional<std::string>& contentType) {
  if (!contentType) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"audio/mpeg", "mp3"},      {"audio/mp3", "mp3"},       {"audio/mp4", "m4a"},    {"audio/x-m4a", "m4a"},
      {"audio/aac", "aac"},       {"audio/wav", "wav"},       {"audio/x-wav", "wav"},  {"audio/flac", "flac"},
      {"audio/x-flac", "flac"},   {"video/quicktime", "mov"}, {"video/mp4", "mp4"},    {"image/jpeg", "jpg"},
      {"image/png", "png"},       {"image/webp", "webp"},     {"application/pdf", "pdf"}, {"text/csv", "csv"},
      {"application/csv", "csv"}, {"application/json", "json"},
  };
  std::string_view value = *contentType;
  // The first non-empty piece before ";".
  while (!value.empty() && value.front() == ';') value.remove_prefix(1);
  value = value.substr(0, value.find(';'));
  const std::string type = asciiLower(unicode::trimWhitespace(std::string(value)));
  for (const auto& [name, extension] : table) {
    if (name == type) return std::string(extension);
  }
  return std::nullopt;
}

std::string TrustedInputFileType::restoreExtension(TaskScratch::DirectoryLease& directory, const std::string& leafName,
                                                   const std::optional<std::string>& contentType) {
  const auto extension = fileExtension(contentType);
  if (!extension) return leafName;
  const std::string current = asciiLower(std::filesystem::path(leafName).extension().string());
  if (current == "." + *extension) return leafName;
  // Appends instead of replacing: input.bin with type application/pdf becomes input.bin.pdf.
  const std::string target = leafName + "." + *extension;
  try {
    directory.renameFile(leafName, target);
  } catch (const std::system_error& error) {
    // Other failures are rethrown unchanged, so callers can tell a name conflict from an I/O
    // error.
    if (error.code().value() == EEXIST) throw FileTypeError();
    throw;
  }
  return target;
}

}  // namespace tolvane
