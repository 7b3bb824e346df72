// The decode cache's budget: the NUSK_DECODE_CACHE_MB setting and its default, half of what the
// process may use, with the control group's memory limit read from the mounted hierarchies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "app/app_support.hpp"
#include "app/cache_budget.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"

namespace nusk_test {
namespace {

// Checks the budget at three levels: the calculation from a setting and a memory size, the limit
// lookup under a made-up file system root, and the value that reaches the cache of a started
// engine. The first two are tables of cases whose inputs are passed as arguments. The last goes
// through the process environment, so its fixture sets the variable before the engine starts and
// removes it afterwards.
constexpr uint64_t kMiB = uint64_t{1} << 20;
// The expected budget when a setting fits in 64 bits but its size in bytes does not:
// 18446744073709551615 times 2^20 must saturate here, not wrap round to a small budget.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(AppCacheBudget, SettingOrHalfTheMemory) {
  // Half of this is 8 GiB, which no accepted setting in the table yields, so that result shows the
  // default was used.
  constexpr uint64_t kMemory = 16 * 1024 * kMiB;
  struct Case {
    const char* setting;
    uint64_t budget;
    // An unset variable and a malformed one give the same budget; only the log tells them apart.
    // Rows that warn need a non-null setting, because the expected text builds a std::string from
    // it.
    bool warns;
  } cases[] = {
      {nullptr, 8 * 1024 * kMiB, false},
      {"512", 512 * kMiB, false},
      {"0", 0, false},  // only the active song's files stay
      {"18446744073709551615", kMax, false},
      {"", 8 * 1024 * kMiB, true},
      {"1.5", 8 * 1024 * kMiB, true},
      {"-1", 8 * 1024 * kMiB, true},
      {" 512", 8 * 1024 * kMiB, true},
      {"512MB", 8 * 1024 * kMiB, true},
      {"99999999999999999999", 8 * 1024 * kMiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    nusk_core::LogCapture logs;
    EXPECT_EQ(nusk_kivo_lib::decode_cache_budget(c.setting, kMemory), c.budget);
    if (c.warns)
      EXPECT_EQ(logs.entries(), std::vector<std::string>{" WARN nusk_kivo_lib: Ignoring NUSK_DECODE_CACHE_MB='" +
                                                         std::string(c.setting) + "': not a whole number of MB"});
    else
      EXPECT_TRUE(logs.entries().empty());
  }
}

class AppCgroupLimit : public TempHome {
 protected:
  // A file system root with the process's groups, its mount table and the limit files.
  void system(const std::string& groups, const std::string& mounts,
              const std::vector<std::pair<std::string, std::string>>& limits) {
    write(home_ / "proc/self/cgroup", groups);
    write(home_ / "proc/self/mountinfo", mounts);
    // Names in `limits` have no leading slash: joining an absolute path would drop home_ and point
    // at the machine's own files.
    for (const auto& [file, value] : limits) write(home_ / file, value);
  }
};

const std::string kV2Mount = "35 24 0:30 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// Both v1 mounts have the type cgroup, so only the memory option tells which one holds the limit.
const std::string kHybridMounts =
    "30 24 0:26 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
    "31 24 0:27 / /sys/fs/cgroup/cpu rw shared:9 - cgroup cgroup rw,cpu\n"
    "34 24 0:30 / /sys/fs/cgroup/memory rw shared:12 - cgroup cgroup rw,memory\n";

TEST_F(AppCgroupLimit, TheSmallestLimitOnTheWayUp) {
  struct Case {
    const char* what;
    std::string groups, mounts;
    std::vector<std::pair<std::string, std::string>> limits;
    // Empty means that no limit was found, whether the files say "max" or nothing is mounted.
    std::optional<uint64_t> limit;
  } cases[] = {
      {"v2, limit on the group", "0::/user.slice/app\n", kV2Mount,
       {{"sys/fs/cgroup/user.slice/app/memory.max", "4294967296\n"}, {"sys/fs/cgroup/user.slice/memory.max", "max\n"}},
       4294967296},
      {"v2, a parent's limit is smaller", "0::/user.slice/app\n", kV2Mount,
       {{"sys/fs/cgroup/user.slice/app/memory.max", "max\n"}, {"sys/fs/cgroup/user.slice/memory.max", "2147483648\n"}},
       2147483648},
      {"v2, no limit anywhere", "0::/user.slice/app\n", kV2Mount,
       {{"sys/fs/cgroup/user.slice/app/memory.max", "max\n"}},
       std::nullopt},
      {"v2 in a container: the group is the mount's top", "0::/\n", kV2Mount,
       {{"sys/fs/cgroup/memory.max", "1073741824\n"}},
       1073741824},
      {"v2 mount showing part of the hierarchy", "0::/docker/abc\n",
       "35 24 0:30 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/memory.max", "536870912\n"}},
       536870912},
      {"v1 memory hierarchy beside a v2 one without the controller",
       "4:memory:/process_api/x\n1:cpu:/\n0::/\n", kHybridMounts,
       {{"sys/fs/cgroup/memory/process_api/x/memory.limit_in_bytes", "3221225472\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       3221225472},
      {"nothing mounted", "0::/\n", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Limit files of an earlier row would otherwise count: the third row writes only the app
    // group's file, so the second row's 2147483648 in user.slice would replace the expected "no
    // limit".
    fs::remove_all(home_ / "proc");
    fs::remove_all(home_ / "sys");
    system(c.groups, c.mounts, c.limits);
    EXPECT_EQ(nusk_kivo_lib::cgroup_memory_limit(home_), c.limit);
  }
}

// The program's cache, running or headless, gets the setting.
class AppStartBudget : public VirtualDeviceHome {
 protected:
  void SetUp() override {
    VirtualDeviceHome::SetUp();
    ::setenv("NUSK_DECODE_CACHE_MB", "7", 1);
  }
  // The variable belongs to the whole process, so later tests would see it if it stayed set.
  void TearDown() override {
    ::unsetenv("NUSK_DECODE_CACHE_MB");
    VirtualDeviceHome::TearDown();
  }
};

TEST_F(AppStartBudget, RunningAndHeadless) {
  auto running = nusk_kivo_lib::start_engine();
  ASSERT_FALSE(running.headless);
  EXPECT_EQ(running.server->cache.budget(), 7 * kMiB);
  running.server->stream.reset();
  // Set only after the first start, so that the fault meets the second one and leaves it headless.
  vd::inject_fault({vd::Call::UnitStart});
  auto headless = nusk_kivo_lib::start_engine();
  ASSERT_TRUE(headless.headless);
  EXPECT_EQ(headless.server->cache.budget(), 7 * kMiB);
}

}  // namespace
}  // namespace nusk_test
