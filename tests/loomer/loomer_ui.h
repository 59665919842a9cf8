// A window stand-in for the desktop builder's logic: records what would be shown.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "loomer/qxloomer.h"

// Keeps what the form and the build would show in vectors that a test reads afterwards. Confirm
// replies with the preset answer, which is false unless a test changes it. The overrides lock the
// mutex, so calls from several threads append one at a time.
struct RecordingUI : qx::loomer::TLoomerUI {
  std::vector<std::string> messages, questions, urls;
  std::vector<int32_t> progress;
  bool answer = false;
  std::mutex mutex;

  void Message(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(text);
  }
  bool Confirm(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    questions.push_back(text);
    return answer;
  }
  void Progress(int32_t percent) override {
    std::lock_guard<std::mutex> lock(mutex);
    progress.push_back(percent);
  }
  void OpenURL(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mutex);
    urls.push_back(url);
  }
};
