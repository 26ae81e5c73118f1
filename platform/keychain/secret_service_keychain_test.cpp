#include "platform/keychain/secret_service_keychain.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"
#include "platform/keychain/keychain_contract.h"
#include "platform/keychain/recorded_backend.h"

namespace tolvane::keychain {
namespace {

using files::testing::ScopedEnv;
using tolvane::testing::TempDir;

bool onPath(const std::string& program) {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (::access((std::string(folder) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Starts `argv` with stdin and stdout on pipes; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, int& toChild, int& fromChild) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  toChild = in[1];
  fromChild = out[0];
  return pid;
}

// Whether the bus has an owner of `name` now (asking starts nothing).
bool nameHasOwner(const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  g_object_unref(bus);
  return owned;
}

// A session bus and an unlocked GNOME Keyring of this test alone, so the
// user's own keyring is never touched. Empty when the programs are missing.
class PrivateSecretService {
 public:
  // `unlocked` false: a keyring the bus would start in a session that never
  // made one, without a login collection (no default to store into).
  bool start(bool unlocked = true) {
    if (!onPath("dbus-daemon") || !onPath("gnome-keyring-daemon")) return false;
    int toBus = -1, fromBus = -1;
    bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, toBus, fromBus);
    if (bus_ < 0) return false;
    ::close(toBus);
    std::string address;
    char c;
    while (::read(fromBus, &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(fromBus);
    if (address.empty()) return false;
    env_.emplace_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address));
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home_.path().string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home_ / "data").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", home_.path().string()));
    int toKeyring = -1, fromKeyring = -1;
    std::vector<std::string> keyring = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlocked) keyring.insert(keyring.begin() + 2, "--unlock");
    keyring_ = spawn(keyring, toKeyring, fromKeyring);
    if (keyring_ < 0) return false;
    if (unlocked) ::write(toKeyring, "test-password", 13);
    ::close(toKeyring);
    keyringOutput_ = fromKeyring;
    return true;
  }

  ~PrivateSecretService() {
    for (pid_t pid : {keyring_, bus_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (keyringOutput_ >= 0) ::close(keyringOutput_);
  }

 private:
  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  int keyringOutput_ = -1;
};

// The keyring claims its bus name shortly after it starts; asking the
// keychain before would make the bus start a second, locked keyring.
void awaitKeyring() {
  for (int attempt = 0; attempt < 200 && !nameHasOwner("org.freedesktop.secrets"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

TEST(SecretServiceKeychainTest, FulfilsTheKeychainContract) {
  PrivateSecretService service;
  if (!service.start()) GTEST_SKIP() << "dbus-daemon and gnome-keyring-daemon are needed for a private Secret Service";
  awaitKeyring();
  auto keychain = SecretServiceKeychain::connect();
  ASSERT_TRUE(keychain);
  EXPECT_TRUE(keychain->hasDefaultCollection());
  testing::checkKeychainContract(*keychain, "org.tolvane.test");
}

TEST(SecretServiceKeychainTest, AKeyringWithoutADefaultCollectionLeavesTheSessionToTheFileStore) {
  PrivateSecretService service;
  if (!service.start(false)) GTEST_SKIP() << "dbus-daemon and gnome-keyring-daemon are needed for a private Secret Service";
  awaitKeyring();
  auto keychain = SecretServiceKeychain::connect();
  ASSERT_TRUE(keychain);
  EXPECT_FALSE(keychain->hasDefaultCollection());
  EXPECT_FALSE(keychain->holdsItems());

  // As the app chooses its store at start: two starts, the session stored by
  // the first read by the second, nothing waiting on the keyring.
  TempDir data("keychain-choice");
  const BackendChoice choice{data / "keychain-backend", data / "keychain",
                             []() -> std::unique_ptr<Keychain> { return SecretServiceKeychain::connect(); },
                             SecretServiceKeychain::canHoldItems};
  const ItemKey session{"org.tolvane.test", "user_session"};
  auto first = openRecordedKeychain(choice);
  EXPECT_EQ(first->backendName(), "file");
  ASSERT_EQ(first->add(session, crypto::toBytes("token")), status::success);
  crypto::Bytes read;
  EXPECT_EQ(openRecordedKeychain(choice)->copy(session, &read), status::success);
  EXPECT_EQ(read, crypto::toBytes("token"));
  EXPECT_NE(describeStore(*first).find("encrypted file"), std::string::npos);
}

TEST(SecretServiceKeychainTest, NoSessionBusMeansNoKeychain) {
  // A runtime folder alone (whose bus a library could find or start) is no
  // session bus; nor is the address the app sets when there is none.
  TempDir runtime;
  ScopedEnv withRuntime("XDG_RUNTIME_DIR", runtime.path().string());
  for (const std::optional<std::string> address : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("disabled:")}) {
    SCOPED_TRACE(address.value_or("(unset)"));
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    EXPECT_EQ(SecretServiceKeychain::connect(), nullptr);
  }
}

}  // namespace
}  // namespace tolvane::keychain
