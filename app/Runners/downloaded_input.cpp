#include "app/Runners/downloaded_input.h"

#include <fstream>
#include <system_error>

namespace tolvane {

namespace fs = std::filesystem;

DownloadedInput::~DownloadedInput() {
  std::error_code ignored;
  fs::remove(path_, ignored);
}

std::string DownloadedInput::read(std::uintmax_t cap, const std::function<void()>& tooLarge) const {
  std::error_code error;
  const auto size = fs::file_size(path_, error);
  if (error) throw std::system_error(error);
  if (size > cap) tooLarge();
  std::ifstream in(path_, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw std::system_error(std::make_error_code(std::errc::io_error));
  if (in.peek() != EOF) tooLarge();
  return bytes;
}

}  // namespace tolvane
