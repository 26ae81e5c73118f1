/*
 * Stores items in the desktop keyring through blocking libsecret calls and turns their outcomes
 * into keychain statuses. connect() comes first, since the constructor is private, and decides
 * from the environment and up to two bus queries whether there is a service to talk to. The object
 * keeps no state: copy, store and remove name the item by schema, service and account on each
 * call. add and update first probe with copy and then share store, which replaces an existing
 * item.
 */
#include "platform/keychain/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string_view>
#include <string>

#include "platform/log/logger.h"

namespace tolvane::keychain {

namespace {

const log::Logger& secretServiceLogger() {
  static const log::Logger instance("tolvane.platform", "keychain");
  return instance;
}

const SecretSchema* schema() {
  // SECRET_SCHEMA_NONE makes lookups match the schema name as well as the attributes, so renaming
  // the schema would hide items already stored. The null name ends the attribute list.
  static const SecretSchema instance = {
      "org.tolvane.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &instance;
}

struct ErrorHolder {
  // GLib wants a null GError pointer going in, so each call that can fail gets a holder of its
  // own.
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

// `error` must not be null. A locked store returns before the log line, as LockReportingKeychain
// reports it once. Of the rest, an error in the D-Bus domain, such as a name without an owner,
// gives notAvailable, and other domains give ioError.
Status statusOf(const GError* error, const char* operation) {
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return status::interactionNotAllowed;
  }
  secretServiceLogger().error("Secret Service {} failed: {}", operation, error->message);
  return error->domain == G_DBUS_ERROR ? status::notAvailable : status::ioError;
}

// Whether `name` has an owner on the bus or can be started by it.
bool busOffers(GDBusConnection* bus, const char* name) {
  ErrorHolder failure;
  // Asking for the owner starts nothing. Each of the two queries waits at most 2000 ms, and when
  // this one fails the activatable names are still tried.
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                &failure.error);
  if (owned != nullptr) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    if (has) return true;
  }
  ErrorHolder listFailure;
  GVariant* activatable = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &listFailure.error);
  if (activatable == nullptr) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  const gchar* each = nullptr;
  g_variant_get(activatable, "(as)", &names);
  // "&s" borrows each string from `activatable`, which is therefore released only after the loop.
  while (g_variant_iter_loop(names, "&s", &each)) {
    if (std::string(each) == name) found = true;
  }
  g_variant_iter_free(names);
  g_variant_unref(activatable);
  return found;
}

}  // namespace

std::unique_ptr<SecretServiceKeychain> SecretServiceKeychain::connect() {
  // Only a bus the session names: without one, the bus library would start a
  // bus and a keyring of its own that outlive the app ("disabled:" is how the
  // app says there is none).
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0' || std::string_view(address).starts_with("disabled:")) return nullptr;
  ErrorHolder failure;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure.error);
  if (bus == nullptr) return nullptr;
  const bool offered = busOffers(bus, "org.freedesktop.secrets");
  g_object_unref(bus);
  if (!offered) return nullptr;
  return std::unique_ptr<SecretServiceKeychain>(new SecretServiceKeychain());
}

Status SecretServiceKeychain::copy(const ItemKey& key, crypto::Bytes* data) {
  ErrorHolder failure;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &failure.error, "service",
                                                          key.service.c_str(), "account", key.account.c_str(),
                                                          nullptr);
  // A null value means either a failure or no match, so the error is looked at first.
  if (failure.error != nullptr) return statusOf(failure.error, "lookup");
  if (value == nullptr) return status::itemNotFound;
  if (data != nullptr) {
    gsize length = 0;
    // The bytes belong to `value`, so they are copied out before it is released. The length is
    // needed because data may hold zero bytes.
    const gchar* bytes = secret_value_get(value, &length);
    data->assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
  }
  secret_value_unref(value);
  return status::success;
}

Status SecretServiceKeychain::store(const ItemKey& key, crypto::ByteView data) {
  // The explicit size keeps zero bytes: {'{', 0, 1, 0xff, '}'} is stored as 5 bytes and not cut
  // after the first.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                        "application/octet-stream");
  const std::string label = "Tolvane: " + key.account;
  ErrorHolder failure;
  const gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &failure.error, "service",
      key.service.c_str(), "account", key.account.c_str(), nullptr);
  secret_value_unref(value);
  if (failure.error != nullptr) return statusOf(failure.error, "store");
  return stored ? status::success : status::ioError;
}

Status SecretServiceKeychain::add(const ItemKey& key, crypto::ByteView data) {
  const Status existing = copy(key, nullptr);
  // store would replace the item without a word, so an existing one is refused here. Only
  // itemNotFound leads on to storing; a failed probe, such as notAvailable, is returned as it is.
  if (existing == status::success) return status::duplicateItem;
  if (existing != status::itemNotFound) return existing;
  return store(key, data);
}

Status SecretServiceKeychain::update(const ItemKey& key, crypto::ByteView data) {
  const Status existing = copy(key, nullptr);
  if (existing != status::success) return existing;
  // Storing under the same attributes replaces the item's secret.
  return store(key, data);
}

bool SecretServiceKeychain::hasDefaultCollection() {
  ErrorHolder failure;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &failure.error);
  if (service == nullptr) return false;
  ErrorHolder aliasFailure;
  // A null collection without an error means that no collection carries the default alias. That
  // and a failed call both give false.
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &aliasFailure.error);
  g_object_unref(service);
  if (collection == nullptr) return false;
  g_object_unref(collection);
  return true;
}

bool SecretServiceKeychain::holdsItems() {
  ErrorHolder failure;
  // No attributes are given, only the closing null, so the schema alone selects.
  // SECRET_SEARCH_NONE asks for no unlocking and stops at the first match, which is enough for a
  // yes or no. A failed search gives a null list and so false.
  GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_NONE, nullptr, &failure.error, nullptr);
  const bool any = found != nullptr;
  g_list_free_full(found, g_object_unref);
  return any;
}

bool SecretServiceKeychain::canHoldItems(Keychain& service) {
  // The cast is unchecked, so `service` must be a keychain made by connect(). The search runs only
  // when there is no default collection.
  auto& secrets = static_cast<SecretServiceKeychain&>(service);
  return secrets.hasDefaultCollection() || secrets.holdsItems();
}

Status SecretServiceKeychain::remove(const ItemKey& key) {
  ErrorHolder failure;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &failure.error, "service",
                                                      key.service.c_str(), "account", key.account.c_str(), nullptr);
  // FALSE without an error means that nothing matched.
  if (failure.error != nullptr) return statusOf(failure.error, "delete");
  return removed ? status::success : status::itemNotFound;
}

}  // namespace tolvane::keychain
