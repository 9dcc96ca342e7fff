#pragma once

// Linking a console: one registration request to the engine, which runs the exchange with the
// console, and its single answer turned into the stored form of a linked console.
//
// Threads: Start, Cancel, State, Message and Result run on the main thread. The answer handler runs
// on the engine client's reader thread under its handler lock and takes lock_ inside it; state_ is
// atomic so that the main thread can poll it every frame without the lock. Start and Cancel replace
// the handler (waiting for a running one) and so must never be called with lock_ held.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "client/engine_link/engine_client.h"
#include "client/settings/profile.h"
#include "protocol/reader.h"

namespace orvane {

class Registration {
 public:
  enum StateCode : int { kIdle = 0, kRunning = 1, kDone = 2, kFailed = 3 };

  // Why Start sent nothing: nobody is signed in to PSN (the Account page signs in), or the stored
  // account id does not decode.
  static constexpr const char* kNotSignedInText =
      "Sign in to PlayStation Network first (Account, then \"Sign in to PlayStation Network\"), then link the console.";
  static constexpr const char* kInvalidAccountText = "PSN account id is invalid - sign in again";

  Registration() = default;
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Abandons a running request (stopping it in the engine) and sends a new one. host ove::kRegistrationBroadcastHost links by broadcast;
  // account_id is the stored PSN account id; pin is the code the console shows, console_pin the
  // login PIN or 0. False (state failed, with a message) when nothing could be sent.
  bool Start(EngineClient& engine, const std::string& host, std::uint32_t target, const std::string& account_id,
             std::uint32_t pin, std::uint32_t console_pin);
  // Detaches from the engine (stopping its registration) and goes back to idle; keeps the result.
  void Cancel();

  int State() const { return state_; }
  std::string Message();
  RegisteredConsole Result();

 private:
  void OnResult(ove::Msg type, ove::Reader& payload);

  EngineClient* engine_ = nullptr;  // not owned; null when no request is attached
  std::atomic<int> state_{kIdle};
  std::mutex lock_;  // guards message_ and result_
  std::string message_;
  RegisteredConsole result_;
  std::string host_;  // under lock_
  // A request still unanswered when Start replaced it owes one answer, its own result or the
  // engine's "registration cancelled" for the stop: the next answers, this many, are dropped.
  // Under lock_; counted only while the handler stays installed and the same engine run answers.
  int owed_ = 0;
  std::uint64_t engineStarts_ = 0;  // the engine run the handler's requests went to
};

}  // namespace orvane
