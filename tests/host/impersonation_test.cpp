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
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[0].effective &= ~(1u << CAP_SETUID);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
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
};

TEST_F(FilterIdentity, ReplicatesAsTheUserAndReverts) {
  ravlin_test::user_token user(nobody, nobody);
  std::thread worker([&] {
    ravlin_test::fake_filter_request request;
    put_request(request);
    request.set_user_token(user.get());
    ASSERT_EQ(
        module().HttpFilterProc(request.pfc(), SF_NOTIFY_AUTH_COMPLETE, request.auth_complete()),
        DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
    EXPECT_EQ(
        module().HttpFilterProc(request.pfc(), SF_NOTIFY_SEND_RESPONSE, request.send_response(201)),
        DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(thread_fsgid(), 0u);
  });
  worker.join();
  EXPECT_EQ(owner_of(dir().file("t1/a/b.txt")), nobody);
  EXPECT_EQ(owner_of(dir().file("t2/a/b.txt")), nobody);
  EXPECT_EQ(rows().size(), 1u);
}

}  // namespace

#endif
