/*
 * Keeps the protection key as a binary secret in the session's Secret Service under one schema
 * attribute. Open probes for a session bus, the service and an unlocked default collection, and
 * returns a home only when all are there. Read, Keep and Forget each run their calls under a
 * Deadline that cancels them after the timeout. Keep reads first and stores only when nothing is
 * there, then reads back.
 */
#include "platform/secret_service.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace orvane::platform {

namespace {

const SecretSchema kKeySchema = {
    "org.quillon.ProtectionKey",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr const char *kPurpose = "profile";
constexpr const char *kLabel = "Quillon profile key";

// Cancels the calls made under it once `timeout` has passed, so a service that never answers
// cannot hold up the start of the program.
class Deadline {
 public:
  // timer_ is declared last and started in the body, so the thread only sees members that are
  // already built.
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, timeout] {
      std::unique_lock<std::mutex> lock(lock_);
      // wait_for returns false only when the timeout passes with done_ still false; the predicate
      // also covers spurious wakeups.
      if (!changed_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      done_ = true;
    }
    changed_.notify_all();
    // Joined before the unref, because the thread may still cancel cancellable_.
    timer_.join();
    g_object_unref(cancellable_);
  }
  GCancellable *get() const { return cancellable_; }

 private:
  GCancellable *cancellable_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread timer_;
};

struct ErrorHolder {
  GError *error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

// A session bus is there to ask; without one GLib would try to start one for us.
bool SessionBusKnown() {
  const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error_code overload keeps exists from throwing.
  return runtime != nullptr && *runtime != '\0' && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

std::shared_ptr<SecretServiceKeyHome> SecretServiceKeyHome::Open(std::chrono::milliseconds timeout) {
  if (!SessionBusKnown()) return nullptr;
  Deadline deadline(timeout);
  ErrorHolder e;
  // GLib ends a process whose shared session connection closes; a keyring that goes away with
  // the session must not take the client with it.
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &e.error);
  if (bus == nullptr) return nullptr;
  // g_bus_get_sync returns the process's shared session connection, so this setting stays after
  // our reference is dropped.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  SecretService *service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &e.error);
  if (service == nullptr) return nullptr;
  SecretCollection *collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &e.error);
  bool usable = collection != nullptr && !secret_collection_get_locked(collection);
  if (collection != nullptr) g_object_unref(collection);
  g_object_unref(service);
  if (!usable) return nullptr;
  return std::make_shared<SecretServiceKeyHome>(timeout);
}

KeyHome::Found SecretServiceKeyHome::Read(ProtectionKey &key) const {
  Deadline deadline(timeout_);
  ErrorHolder e;
  SecretValue *value =
      secret_password_lookup_binary_sync(&kKeySchema, deadline.get(), &e.error, "purpose", kPurpose, nullptr);
  // Null without an error means no item, giving kNone. Any error, timeout cancellation included,
  // gives kUnusable.
  if (value == nullptr) return e.error == nullptr ? Found::kNone : Found::kUnusable;
  gsize size = 0;
  const gchar *bytes = secret_value_get(value, &size);
  Found found = Found::kUnusable;
  // A secret of any other size is kUnusable and leaves key untouched.
  if (bytes != nullptr && size == key.size()) {
    std::memcpy(key.data(), bytes, key.size());
    found = Found::kKey;
  }
  secret_value_unref(value);
  return found;
}

bool SecretServiceKeyHome::Keep(ProtectionKey &key) const {
  ProtectionKey there{};
  // A stored key wins over the caller's. An unusable answer stores nothing, so a failing service
  // never overwrites a key.
  switch (Read(there)) {
    case Found::kKey:
      key = there;
      OPENSSL_cleanse(there.data(), there.size());
      return true;
    case Found::kUnusable:
      return false;
    case Found::kNone:
      break;
  }
  // Each of the three service calls gets its own full timeout.
  Deadline deadline(timeout_);
  ErrorHolder e;
  SecretValue *value = secret_value_new(reinterpret_cast<const gchar *>(key.data()), static_cast<gssize>(key.size()),
                                        "application/octet-stream");
  gboolean stored = secret_password_store_binary_sync(&kKeySchema, SECRET_COLLECTION_DEFAULT, kLabel, value,
                                                      deadline.get(), &e.error, "purpose", kPurpose, nullptr);
  secret_value_unref(value);
  // Read back: what the service holds is the key from now on, even if another start was quicker.
  return stored && Read(key) == Found::kKey;
}

void SecretServiceKeyHome::Forget() const {
  Deadline deadline(timeout_);
  ErrorHolder e;
  // The result is ignored; ErrorHolder frees any error.
  secret_password_clear_sync(&kKeySchema, deadline.get(), &e.error, "purpose", kPurpose, nullptr);
}

}  // namespace orvane::platform
