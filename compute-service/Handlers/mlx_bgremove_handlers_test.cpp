// executeMLXBgRemove:input:reply: through the real service binary: the image
// handed over as a file is copied within its cap, and every refusal before
// the model is touched comes back as the contract's error with no file.
#include "compute-service/Handlers/mlx_bgremove_handlers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/Execution/background_removal_contract.h"
#include "app/Execution/compute_service_protocol.h"
#include "compute-service/spawned_service_test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

constexpr char kMethod[] = "executeMLXBgRemove:input:reply:";

class MLXBgRemoveHandlerTest : public ::testing::Test {
 protected:
  testing::SpawnedServiceStore store_{"bgremove-service", "router-test-bgremove"};
  const testing::TempDir& dir_ = store_.dir();

  static std::string request() {
    return XPCMLXBgRemoveRequest{"bgremove-task-1", "birefnet", R"({"payload":{"models":[]}})"}.encode();
  }

  // A file of `size` bytes: `head`, then zeros (sparse, so 50 MiB costs nothing).
  fs::path input(const std::string& name, std::uint64_t size, const std::string& head) {
    const fs::path file = dir_ / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return file;
  }

  struct Answer {
    std::string domain;
    int code = -1;
    std::size_t fds = 0;
  };
  Answer call(const std::string& json, const fs::path& file, int index) {
    xpc::ServiceActivator activator(dir_ / ("cs-" + std::to_string(index) + ".sock"), COMPUTE_SERVICE_PATH);
    auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
    xpc::Message message = testing::requestMessage(json);
    message.fds.emplace_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto reply = connection->call(kMethod, std::move(message));
    Answer answer;
    if (reply.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply in time";
      return answer;
    }
    try {
      answer.fds = reply.get().fds.size();
    } catch (const xpc::IpcError& error) {
      answer.domain = error.domain();
      answer.code = error.code();
    }
    return answer;
  }
};

TEST_F(MLXBgRemoveHandlerTest, RefusalsBeforeTheModelAnswerTheContractsErrorWithoutAFile) {
  const std::string bgremove(errorDomain(XPCMLXBgRemoveContractError{}));
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 37 % 253);
  struct Case {
    const char* name;
    std::string json;
    fs::path file;
    std::string domain;
    int code;
  };
  const std::vector<Case> cases = {
      {"request not JSON", "{not json", input("a.bin", 10, "x"), std::string(kComputeServiceErrorDomain),
       static_cast<int>(ComputeServiceError::malformedRequest)},
      {"one byte over 50 MiB", request(), input("big.bin", 52'428'801, "\x89PNG"), bgremove,
       static_cast<int>(XPCMLXBgRemoveContractError::inputTooLarge)},
      {"an empty file", request(), input("empty.bin", 0, ""), bgremove,
       static_cast<int>(XPCMLXBgRemoveContractError::inputTooLarge)},
      // Exactly 50 MiB is copied; its bytes are no image, which the worker
      // finds before it looks at the (unsigned) manifest.
      {"exactly 50 MiB of no image", request(), input("cap.bin", 52'428'800, noise), bgremove,
       static_cast<int>(XPCMLXBgRemoveContractError::invalidInput)},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = call(c.json, c.file, index++);
    EXPECT_EQ(answer.domain, c.domain);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.fds, 0u) << "an error reply carries no file";
  }
}

}  // namespace
}  // namespace tolvane
