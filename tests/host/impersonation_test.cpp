// Per-thread identity on Linux: the test process runs as root and switches
// single threads to the unprivileged user nobody.
#if defined(__linux__)

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "platform/winapi.h"
#include "support/temp_dir.h"

namespace {

const DWORD nobody = 65534;

uid_t owner_of(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

void create_file(const std::string& path) { std::ofstream(path) << "x"; }

// The calling thread's capability sets (the first 32 capabilities).
struct capability_sets {
  unsigned effective;
  unsigned permitted;
};

capability_sets thread_capabilities() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return {0, 0};
  return {data[0].effective, data[0].permitted};
}

// Takes the capabilities in bits out of the calling thread's effective set,
// and out of its permitted set too when from_permitted: for good.
void drop_capabilities(unsigned bits, bool from_permitted) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
  data[0].effective &= ~bits;
  if (from_permitted) data[0].permitted &= ~bits;
  ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

// Gives a token one supplementary group, so that a switch to it changes the
// thread's groups whatever groups the test runs with.
void with_group(ravlin_test::user_token& token, DWORD group) {
  RAVLIN_ACCESS_TOKEN* fields = static_cast<RAVLIN_ACCESS_TOKEN*>(token.get());
  fields->group_count = 1;
  fields->groups[0] = group;
}

const unsigned identity_bits = (1u << CAP_SETUID) | (1u << CAP_SETGID);

uid_t thread_fsuid() { return static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t thread_fsgid() { return static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

class Impersonation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching identities needs root";
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  }
  ravlin_test::temp_dir dir_;
};

TEST_F(Impersonation, SwitchesTheCallingThreadOnly) {
  ravlin_test::user_token user(nobody, nobody);
  std::mutex mutex;
  std::condition_variable changed;
  int stage = 0;  // 1: worker switched; 2: main thread has written
  auto wait_for = [&](int wanted) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return stage >= wanted; });
  };
  auto advance = [&](int to) {
    std::lock_guard<std::mutex> lock(mutex);
    stage = to;
    changed.notify_all();
  };

  BOOL switched = FALSE;
  std::thread worker([&] {
    switched = ImpersonateLoggedOnUser(user.get());
    create_file(dir_.file("as_nobody"));
    advance(1);
    wait_for(2);
    EXPECT_TRUE(RevertToSelf());
    create_file(dir_.file("reverted"));
  });
  wait_for(1);
  create_file(dir_.file("other_thread"));  // while the worker is switched
  advance(2);
  worker.join();

  ASSERT_TRUE(switched);
  EXPECT_EQ(owner_of(dir_.file("as_nobody")), nobody);
  EXPECT_EQ(owner_of(dir_.file("other_thread")), 0u);
  EXPECT_EQ(owner_of(dir_.file("reverted")), 0u);
}

TEST_F(Impersonation, RefusesWhatItCannotDoAndUndoesHalfASwitch) {
  EXPECT_FALSE(ImpersonateLoggedOnUser(nullptr));

  std::thread worker([&] {
    // Our own identity needs no privilege and switches nothing.
    ravlin_test::user_token self;
    EXPECT_TRUE(ImpersonateLoggedOnUser(self.get()));
    EXPECT_TRUE(RevertToSelf());

    // Without CAP_SETUID in this thread the user id cannot change: the call
    // fails and the group ids already switched are put back.
    drop_capabilities(1u << CAP_SETUID, true);
    ravlin_test::user_token user(nobody, nobody);
    EXPECT_FALSE(ImpersonateLoggedOnUser(user.get()));
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(thread_fsgid(), 0u);
    create_file(dir_.file("after_failure"));
  });
  worker.join();
  struct stat info;
  ASSERT_EQ(stat(dir_.file("after_failure").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 0u);
}

// A worker keeps CAP_SETUID and CAP_SETGID in its permitted set only: the
// switch and the revert raise them just for their own calls.
TEST_F(Impersonation, HoldsTheIdentityCapabilitiesOnlyWhileSwitching) {
  std::thread worker([&] {
    drop_capabilities(identity_bits, false);
    ravlin_test::user_token user(nobody, nobody);
    ASSERT_TRUE(ImpersonateLoggedOnUser(user.get()));
    EXPECT_EQ(thread_fsuid(), nobody);
    EXPECT_EQ(thread_capabilities().effective & identity_bits, 0u);
    EXPECT_TRUE(RevertToSelf());
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(thread_capabilities().effective & identity_bits, 0u);
    EXPECT_EQ(thread_capabilities().permitted & identity_bits, identity_bits);
  });
  worker.join();
}

// A revert that fails is never forgotten: the thread stays marked as
// switched and every later revert fails too.
TEST_F(Impersonation, AFailedRevertIsNotForgotten) {
  std::thread worker([&] {
    ravlin_test::user_token user(nobody, nobody);
    with_group(user, nobody);
    ASSERT_TRUE(ImpersonateLoggedOnUser(user.get()));
    drop_capabilities(1u << CAP_SETGID, true);  // the groups cannot come back
    EXPECT_FALSE(RevertToSelf());
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_FALSE(RevertToSelf());
    std::vector<gid_t> groups(64);
    ASSERT_EQ(syscall(SYS_getgroups, groups.size(), groups.data()), 1);  // still the user's
    EXPECT_EQ(groups[0], nobody);
  });
  worker.join();
}

// The filter replicates with the request user's rights and hands the thread
// back with its own identity.
class FilterIdentity : public ravlin_test::site_test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching identities needs root";
    start(false);
    for (const char* folder : {"", "t1/a", "t2/a"}) {
      std::filesystem::permissions(dir().path() / folder, std::filesystem::perms::all);
    }
  }

  // The PUT of the site as the token's user, up to its authentication.
  void authenticated_put(ravlin_test::fake_filter_request& request, HANDLE token) {
    put_request(request);
    request.set_user_token(token);
    ASSERT_EQ(auth_complete(request), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
  }
  DWORD auth_complete(ravlin_test::fake_filter_request& request) {
    return module().HttpFilterProc(request.pfc(), SF_NOTIFY_AUTH_COMPLETE, request.auth_complete());
  }
  DWORD send_response(ravlin_test::fake_filter_request& request, DWORD status) {
    return module().HttpFilterProc(request.pfc(), SF_NOTIFY_SEND_RESPONSE,
                                   request.send_response(status));
  }
};

TEST_F(FilterIdentity, ReplicatesAsTheUserAndReverts) {
  ravlin_test::user_token user(nobody, nobody);
  std::thread worker([&] {
    ravlin_test::fake_filter_request request;
    authenticated_put(request, user.get());
    EXPECT_EQ(send_response(request, 201), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(thread_fsgid(), 0u);
  });
  worker.join();
  EXPECT_EQ(owner_of(dir().file("t1/a/b.txt")), nobody);
  EXPECT_EQ(owner_of(dir().file("t2/a/b.txt")), nobody);
  EXPECT_EQ(rows().size(), 1u);
}

// A thread that cannot get its own identity back after a replication is
// reported, and the process refuses every request from then on. The fault is
// real: while the thread acts as the user, the host's answer to a lookup
// takes CAP_SETGID from it for good, so its groups cannot be restored.
TEST_F(FilterIdentity, AFailedRevertStopsEveryLaterRequest) {
  ravlin_test::user_token user(nobody, nobody);
  with_group(user, nobody);
  std::thread worker([&] {
    ravlin_test::fake_filter_request request;
    authenticated_put(request, user.get());
    request.set_on_lookup("SCRIPT_TRANSLATED", [] { drop_capabilities(1u << CAP_SETGID, true); });
    EXPECT_EQ(send_response(request, 201), DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
    ravlin_test::expect_refusal(request, false);
  });
  worker.join();
  EXPECT_TRUE(rows().empty());  // never written by a thread that may act as the user
  ASSERT_FALSE(module().events().empty());
  const ravlin_test::event_record reported = module().events().back();
  EXPECT_EQ(reported.id, 5);
  EXPECT_EQ(reported.type, EVENTLOG_ERROR_TYPE);
  EXPECT_NE(reported.text.find("PUT /docs/a/b.txt"), std::string::npos) << reported.text;

  // Later requests, on threads that are well, reads and commands included.
  for (const char* method : {"GET", "PUT"}) {
    for (const char* url : {"/docs/a/b.txt", "/ravlin"}) {
      SCOPED_TRACE(std::string(method) + " " + url);
      ravlin_test::fake_filter_request request;
      put_request(request);
      request.set_variable("REQUEST_METHOD", method);
      request.set_variable("SCRIPT_NAME", url);
      request.set_user_token(user.get());
      EXPECT_EQ(auth_complete(request), DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
      ravlin_test::expect_refusal(request, false);
    }
  }
}

}  // namespace

#endif
