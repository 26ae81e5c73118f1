/*
 * Reads a downloaded file into memory under a byte cap, deletes it when its owner goes out of
 * scope, and turns a refused download into a quarantine entry.
 */
#include "app/Runners/downloaded_input.h"

#include <fstream>
#include <optional>
#include <system_error>

#include <boost/url/parse.hpp>

#include "app/Networking/trusted_download_error.h"
#include "app/Security/quarantine.h"

namespace tolvane {

namespace fs = std::filesystem;

DownloadedInput::~DownloadedInput() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  fs::remove(path_, ignored);
}

std::string DownloadedInput::read(std::uintmax_t cap, const std::function<void()>& tooLarge) const {
  std::error_code error;
  const auto size = fs::file_size(path_, error);
  if (error) throw std::system_error(error);
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > cap) tooLarge();
  std::ifstream in(path_, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw std::system_error(std::make_error_code(std::errc::io_error));
  // The read takes exactly the size measured above, so one more byte means the file grew. A file
  // that shrank fails the read instead and ends in io_error.
  if (in.peek() != EOF) tooLarge();
  return bytes;
}

void recordRefusedDownload(Quarantine* quarantine, const TrustedDownloadError& error, const std::string& url,
                           const std::string& taskId) {
  if (!quarantine) return;
  std::optional<std::string> host;
  // A relative reference such as "/a/b" parses but has no authority, so the entry then carries no
  // host.
  if (const auto parsed = boost::urls::parse_uri_reference(url); parsed && parsed->has_authority() &&
                                                                  !parsed->host().empty())
    host = std::string(parsed->host());
  const std::string description = error.errorDescription();
  quarantine->record(quarantineCodeFromRaw(error.quarantineCode()).value_or(QuarantineCode::network_error), taskId,
                     std::move(host), description.empty() ? std::nullopt : std::optional<std::string>(description));
}

}  // namespace tolvane
