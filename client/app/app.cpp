/*
 * Keeps the App's user-facing messages: a toast shown until a steady-clock deadline, and a status
 * notice whose error form is also logged.
 */
#include "client/app/app.h"
#include "client/settings/log_text.h"

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

namespace orvane {

double App::NowSeconds() {
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void App::ShowToast(std::string title, std::string body, double seconds) {
  toastTitle = std::move(title);
  toastBody = std::move(body);
  // For example, 2.0 seconds shown at NowSeconds() 100.0 stores 102.0.
  toastExpiry = NowSeconds() + seconds;
}

void App::SetNotice(std::string text, bool isError) {
  // Logged before the move below, which may leave text empty.
  if (isError) spdlog::warn("{}", LogText(text));
  noticeText = std::move(text);
  noticeIsError = isError;
}

}  // namespace orvane
