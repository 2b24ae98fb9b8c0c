// Inside platform/ only: what the interruption handler needs to know about the run, the
// files it created and the command it runs.
#pragma once

#include <signal.h>

// Records a file this run created (an absolute host path); false when no slot is free.
bool record_created_file(const char* path);
// Forgets a recorded file once it is removed.
void forget_created_file(const char* path);
// Removes every recorded file and forgets it; async-signal-safe.
void remove_created_files();
// True while any file is recorded.
bool any_created_file();

// The process group of the command that runs now; 0 when none runs.
void set_running_group(int group);

// In a new child before exec: the signal dispositions the program found at start.
void interruption_restore_for_child();

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime, so that a step and its record
// (a file made and recorded, a command started and its group noted) happen as one.
class interruption_block {
  public:
    interruption_block();
    ~interruption_block();
    interruption_block(const interruption_block&) = delete;
    interruption_block& operator=(const interruption_block&) = delete;
    // The mask from before: what a new child starts its command with.
    const sigset_t& saved() const { return saved_; }

  private:
    sigset_t saved_;
};
