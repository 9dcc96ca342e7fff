// The desktop session's Secret Service (the login keyring) as a home for the user's protection key:
// the key is then unlocked with the user's login instead of lying in a file.
#pragma once

#include <chrono>
#include <memory>

#include "platform/data_protection.h"

namespace orvane::platform {

class SecretServiceKeyHome final : public KeyHome {
 public:
  // The session's Secret Service when one answers within `timeout` and its default collection is
  // unlocked; null otherwise (no session bus, no service, a locked keyring). Never prompts: a
  // locked keyring is left alone and the key stays in its file.
  static std::shared_ptr<SecretServiceKeyHome> Open(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  Found Read(ProtectionKey &key) const override;
  bool Keep(ProtectionKey &key) const override;
  void Forget() const override;

  explicit SecretServiceKeyHome(std::chrono::milliseconds timeout) : timeout_(timeout) {}

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace orvane::platform
