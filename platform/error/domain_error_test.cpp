#include "platform/error/domain_error.h"

#include <gtest/gtest.h>

#include "platform/exec/cancellation_error.h"
#include "platform/http/http_error.h"
#include "platform/xpc/ipc_error.h"

namespace tolvane {
namespace {

TEST(DomainErrorTest, CarriesDomainCodeAndDescription) {
  const DomainError error("TolvaneComputeServiceError", 4, "busy");
  EXPECT_EQ(error.domain(), "TolvaneComputeServiceError");
  EXPECT_EQ(error.code(), 4);
  EXPECT_EQ(error.description(), "busy");
  EXPECT_STREQ(error.what(), "busy");
  EXPECT_EQ(error, DomainError("TolvaneComputeServiceError", 4, "busy"));
  EXPECT_FALSE(error == DomainError("TolvaneComputeServiceError", 3, "busy"));
}

TEST(DomainErrorTest, EachLayersErrorsAreDomainErrors) {
  // The IPC layer's errors are the type itself; a catch of DomainError sees them.
  try {
    throw xpc::IpcError::interrupted();
  } catch (const DomainError& error) {
    EXPECT_EQ(error, DomainError("NSCocoaErrorDomain", 4097, "The connection was interrupted."));
  }
  // Transport failures are one with their user-facing description, never the
  // detail; the typed code and the number are the same case.
  const http::Error timedOut(http::Error::Code::timedOut, "ETIMEDOUT on 127.0.0.1:443");
  EXPECT_EQ(static_cast<const DomainError&>(timedOut),
            DomainError("NSURLErrorDomain", -1001, "The request timed out."));
  EXPECT_EQ(timedOut.kind(), http::Error::Code::timedOut);
  // A cancelled wait is one too, so a boundary that answers DomainErrors answers it.
  EXPECT_EQ(static_cast<const DomainError&>(exec::CancellationError()),
            DomainError("TolvaneComputeService.CancellationError", 1, "The operation was cancelled."));
}

}  // namespace
}  // namespace tolvane
