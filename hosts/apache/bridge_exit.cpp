// Exit signals held back while the library works (see bridge_exit.h).
#include "bridge_exit.h"

#include <ap_mpm.h>
#include <pthread.h>

namespace isapi_bridge {

namespace {

bool exit_by_signal = false;

}  // namespace

void note_exit_by_signal() {
  int threaded = AP_MPMQ_NOT_SUPPORTED;
  exit_by_signal = ap_mpm_query(AP_MPMQ_IS_THREADED, &threaded) == APR_SUCCESS &&
                   threaded == AP_MPMQ_NOT_SUPPORTED;
}

library_call::library_call() {
  if (!exit_by_signal) return;
  sigset_t exits;
  sigemptyset(&exits);
  sigaddset(&exits, SIGHUP);
  sigaddset(&exits, SIGTERM);
  deferred_ = pthread_sigmask(SIG_BLOCK, &exits, &saved_) == 0;
}

library_call::~library_call() {
  // A signal that came meanwhile is delivered here, outside the library.
  if (deferred_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace isapi_bridge
