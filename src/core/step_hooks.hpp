#pragma once
// Test hooks on the steps of the library's changes made of several file steps (a song's deletion,
// a template's or setlist's rename): each step is reported to the hook of its kind just before it
// is taken, and a hook answering an error number makes that step fail with it. With no hook set,
// every step goes ahead.
#include <functional>
#include <utility>

namespace nusk_core {

template <class Step>
std::function<int(Step)>& step_hook() {
  static std::function<int(Step)> hook;
  return hook;
}

// Tests only; an empty function removes the hook.
template <class Step>
void set_step_hook_for_tests(std::function<int(Step)> hook) {
  step_hook<Step>() = std::move(hook);
}

// The error number the hook gives for the step about to be taken, or 0.
template <class Step>
int step_fault(Step step) {
  const auto& hook = step_hook<Step>();
  return hook ? hook(step) : 0;
}

}  // namespace nusk_core
