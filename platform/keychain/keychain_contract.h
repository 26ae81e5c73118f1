/*
 * Drives a backend through one fixed sequence of adds, copies, updates and removes on three keys
 * and checks the status, and the bytes read, along the way. The steps build on one another, so a
 * later expectation holds only if the earlier steps did their work. The backend must hold nothing
 * under `service` or `service` + ".other" at the start, and a run that passes leaves both empty
 * again.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/keychain/keychain.h"

namespace tolvane::keychain::testing {

// What every keychain backend must do, in the statuses callers rely on.
inline void checkKeychainContract(Keychain& keychain, const std::string& service) {
  const ItemKey session{service, "user_session"};
  const ItemKey outbox{service, "terminal_outbox_" + std::string(64, 'a')};
  const ItemKey otherService{service + ".other", "user_session"};
  // The zero byte and the 0xff in the middle catch a backend that handles data as a C string or as
  // UTF-8 text.
  const crypto::Bytes first = {'{', 0, 1, 0xff, '}'};
  const crypto::Bytes second = crypto::toBytes("{\"token\":\"t2\"}");

  crypto::Bytes data = {9};
  EXPECT_EQ(keychain.copy(session, &data), status::itemNotFound);
  EXPECT_EQ(data, crypto::Bytes{9});  // untouched when nothing was read
  EXPECT_EQ(keychain.update(session, first), status::itemNotFound);
  EXPECT_EQ(keychain.remove(session), status::itemNotFound);

  EXPECT_EQ(keychain.add(session, first), status::success);
  // `first` is read back below, so a refused add must not have replaced the data.
  EXPECT_EQ(keychain.add(session, second), status::duplicateItem);
  EXPECT_EQ(keychain.copy(session, nullptr), status::success);  // a probe
  EXPECT_EQ(keychain.copy(session, &data), status::success);
  EXPECT_EQ(data, first);

  EXPECT_EQ(keychain.update(session, second), status::success);
  EXPECT_EQ(keychain.copy(session, &data), status::success);
  EXPECT_EQ(data, second);

  // Items are told apart by service and by account.
  EXPECT_EQ(keychain.copy(outbox, &data), status::itemNotFound);
  EXPECT_EQ(keychain.copy(otherService, &data), status::itemNotFound);
  EXPECT_EQ(keychain.add(outbox, first), status::success);
  EXPECT_EQ(keychain.copy(outbox, &data), status::success);
  EXPECT_EQ(data, first);

  EXPECT_EQ(keychain.add(otherService, crypto::Bytes{}), status::success);  // empty data is data
  EXPECT_EQ(keychain.copy(otherService, &data), status::success);
  EXPECT_TRUE(data.empty());

  EXPECT_EQ(keychain.remove(session), status::success);
  EXPECT_EQ(keychain.remove(session), status::itemNotFound);
  EXPECT_EQ(keychain.copy(session, &data), status::itemNotFound);
  // Removing `session` must take only that item; `outbox` shares its service and must survive.
  EXPECT_EQ(keychain.copy(outbox, &data), status::success);
  EXPECT_EQ(keychain.remove(outbox), status::success);
  EXPECT_EQ(keychain.remove(otherService), status::success);
}

}  // namespace tolvane::keychain::testing
