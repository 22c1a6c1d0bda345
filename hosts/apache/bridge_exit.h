// The child's exit and the library's calls. prefork ends a child on SIGHUP
// or SIGTERM from inside the signal handler, whatever the child is doing:
// the child's pool cleanups run there, the library's terminate export among
// them. A terminate that interrupts the library's own call (a log commit
// holding its lock, say) would wait for itself. So in a child without
// threads those two signals wait while the library works: they are blocked
// for each call into it and take effect as soon as it returns.
#ifndef RAVLIN_HOSTS_APACHE_BRIDGE_EXIT_H
#define RAVLIN_HOSTS_APACHE_BRIDGE_EXIT_H

#include <signal.h>

namespace isapi_bridge {

// Decides, in child_init, whether the MPM ends children from a signal
// handler (one without threads does).
void note_exit_by_signal();

// Defers the exit signals for its lifetime (when the MPM needs it).
class library_call {
 public:
  library_call();
  ~library_call();
  library_call(const library_call&) = delete;
  library_call& operator=(const library_call&) = delete;

 private:
  bool deferred_ = false;
  sigset_t saved_;
};

}  // namespace isapi_bridge

#endif
