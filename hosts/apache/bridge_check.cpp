// The settings check under "httpd -t", the start-up report once per
// generation, and the library's own lines about a request.
#include "bridge_check.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "unixd.h"

APLOG_USE_MODULE(isapi_bridge);

namespace isapi_bridge {

namespace {

// ---- The settings check ----------------------------------------------------

bool is_executable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A library's check: the program IsapiCheck names for it, else
// <name>-check beside <name>.so; "" for none. Never one found on PATH: the
// configuration test runs as root, and a program of the same name anywhere
// on PATH is no part of the library.
std::string checker_of(const library* lib) {
  const char* named = checker_named_for(lib->path);
  if (named != nullptr) return named;
  std::string path = lib->path;
  const std::string::size_type slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string::size_type dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  const std::string beside = folder + "/" + name + "-check";
  return is_executable(beside) ? beside : std::string();
}

// The user the workers will run as: httpd's User when started as root.
std::string worker_user() {
  if (geteuid() == 0 && ap_unixd_config.user_name != nullptr) return ap_unixd_config.user_name;
  const struct passwd* self = getpwuid(geteuid());
  return self != nullptr ? self->pw_name : "";
}

// In the child, before exec: nothing of httpd's beyond the three standard
// streams, and, when started as root, the workers' user and groups, so the
// check runs with no more rights than the workers it speaks for. Returns
// why it could not drop them, or null.
const char* become_worker() {
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
  {
    const long open_max = sysconf(_SC_OPEN_MAX);
    const int last = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    for (int fd = 3; fd < last; ++fd) close(fd);
  }
  if (geteuid() != 0) return nullptr;
  const char* user = ap_unixd_config.user_name;
  if (user == nullptr || ap_unixd_config.user_id == 0) return "httpd's User is root or unset";
  if (initgroups(user, ap_unixd_config.group_id) != 0) return "initgroups";
  if (setgid(ap_unixd_config.group_id) != 0) return "setgid";
  if (setuid(ap_unixd_config.user_id) != 0) return "setuid";
  return nullptr;
}

// Runs program with args as the workers' user; its standard output and error
// in output. The exit status, or -1 when it could not run.
int run_program(const std::string& program, const std::vector<std::string>& args,
                std::string& output) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    const char* failed = become_worker();  // closes the pipe's own descriptors too
    if (failed != nullptr) {
      dprintf(STDERR_FILENO, "%s: not run: cannot take the workers' identity (%s: %s)\n",
              program.c_str(), failed, strerror(errno));
      _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- The start-up report ---------------------------------------------------

const int max_libraries = 64;
// Per library, what the generation's first report said (a hash; 0: none
// yet). Shared by the children of one generation, made anew by each.
std::atomic<std::uint64_t>* reported = nullptr;

apr_status_t unmap_reports(void* data) {
  munmap(data, sizeof(std::atomic<std::uint64_t>) * max_libraries);
  reported = nullptr;
  return APR_SUCCESS;
}

int index_of(const library* lib) {
  int index = 0;
  for (const library* l = libraries; l != nullptr; l = l->next, ++index) {
    if (l == lib) return index < max_libraries ? index : -1;
  }
  return -1;
}

std::uint64_t hash_of(bool ok, const std::string& text) {
  std::uint64_t h = ok ? 1469598103934665603ull : 1099511628211ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h | 1;  // never 0
}

// True when this outcome is news in the generation: the first, or one that
// differs from what was reported before.
bool is_news(const library* lib, std::uint64_t outcome) {
  const int index = index_of(lib);
  if (reported == nullptr || index < 0) return true;
  return reported[index].exchange(outcome) != outcome;
}

// Reads and empties the capture file.
std::string take_capture(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return text;
}

// A line's level from its "<N>" prefix, which is removed.
int level_of(std::string& line, int fallback) {
  if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
    const int level = line[1] - '0';
    line.erase(0, 3);
    return level;  // syslog priorities and httpd's levels share their numbers
  }
  return fallback;
}

BOOL call_version_export(library* lib) {
  try {
    if (lib->mode == library_mode::filter) {
      HTTP_FILTER_VERSION version{};
      version.dwServerFilterVersion = 0x00070005;
      return lib->get_filter_version(&version);
    }
    HSE_VERSION_INFO version{};
    return lib->get_extension_version(&version);
  } catch (...) {
    return FALSE;
  }
}

}  // namespace

int check_libraries(apr_pool_t*, server_rec*) {
  if (ap_state_query(AP_SQ_RUN_MODE) != AP_SQ_RM_CONFIG_TEST) return OK;
  bool failed = false;
  for (const library* lib = libraries; lib != nullptr; lib = lib->next) {
    const std::string checker = checker_of(lib);
    if (checker.empty()) continue;  // a library without a settings check
    std::string output;
    // As configtest: a mirror share that is down is a warning, so that it
    // never blocks a reload of the whole server.
    const int status =
        run_program(checker, {"--configtest", "--user", worker_user(), lib->path}, output);
    // The check's own lines, as it wrote them: configtest shows them.
    fputs(output.c_str(), stderr);
    if (status < 0 || status == 126 || status == 127) {
      fprintf(stderr, "%s %s: the settings check %s did not run\n", mode_directive(lib->mode),
              lib->path, checker.c_str());
    } else if (status >= 2) {
      fprintf(stderr,
              "%s %s: the settings check %s found errors; the library would not serve "
              "as configured\n",
              mode_directive(lib->mode), lib->path, checker.c_str());
      failed = true;
    }
  }
  fflush(stderr);
  return failed ? HTTP_INTERNAL_SERVER_ERROR : OK;
}

void prepare_start_reports(apr_pool_t* pconf) {
  if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG) return;
  void* memory = mmap(nullptr, sizeof(std::atomic<std::uint64_t>) * max_libraries,
                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;  // every child then reports
  reported = static_cast<std::atomic<std::uint64_t>*>(memory);
  for (int i = 0; i < max_libraries; ++i) new (&reported[i]) std::atomic<std::uint64_t>(0);
  apr_pool_cleanup_register(pconf, memory, unmap_reports, apr_pool_cleanup_null);
}

// child_init runs before the child starts its threads, so standard error
// can be borrowed for the call.
bool start_and_report(library* lib, server_rec* s) {
  int capture = memfd_create("isapi-start", MFD_CLOEXEC);
  int saved = capture >= 0 ? dup(STDERR_FILENO) : -1;
  fflush(stderr);
  const bool redirected = saved >= 0 && dup2(capture, STDERR_FILENO) >= 0;
  const bool ok = call_version_export(lib) != FALSE;
  std::string text;
  if (redirected) {
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    text = take_capture(capture);
  }
  if (saved >= 0) close(saved);
  if (capture >= 0) close(capture);

  const bool news = is_news(lib, hash_of(ok, text));
  const int fallback = ok ? APLOG_NOTICE : APLOG_ERR;
  for (std::string::size_type start = 0; start < text.size();) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const int own_level = level_of(line, fallback);  // removes the prefix
    const int level = news ? own_level : APLOG_DEBUG;
    ap_log_error(APLOG_MARK, level, 0, s, "%s %s: %s", mode_directive(lib->mode), lib->path,
                 line.c_str());
  }
  if (!ok) {
    ap_log_error(APLOG_MARK, news ? APLOG_ERR : APLOG_DEBUG, 0, s,
                 "%s %s: the library did not start (the lines above say why); its locations "
                 "answer 500 until a restart or graceful reload starts it",
                 mode_directive(lib->mode), lib->path);
  }
  return ok;
}

BOOL log_for_request(request_rec* r, const library* lib, const char* text) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, "%s %s: %s", mode_directive(lib->mode), lib->path,
                text);
  apr_table_merge(r->notes, "isapi-log", text);
  return TRUE;
}

}  // namespace isapi_bridge
