// The window's waiting work: one queue per key, the keys taking turns, each key's work in order.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "framework/utils/window.h"

namespace utils {
namespace {

// Records the order in which work starts; what starts holds its slot until the test ends it.
struct Recorder {
  std::vector<std::string> started;
  Window::Start Make(std::string name) {
    return [this, name = std::move(name)](bool open) { started.push_back(open ? name : name + " (closed)"); };
  }
};

TEST(Window, KeysWithWaitingWorkTakeTurnsInTheirOwnOrder) {
  auto w = std::make_shared<Window>(1, std::numeric_limits<int64_t>::max());
  Recorder r;
  w->Submit(9, 0, r.Make("blocker"));
  for (const char* name : {"a1", "a2", "a3"}) w->Submit(1, 0, r.Make(name));
  for (const char* name : {"b1", "b2"}) w->Submit(2, 0, r.Make(name));
  w->Submit(3, 0, r.Make("c1"));
  w->Submit(1, 0, r.Make("a4"));
  EXPECT_EQ(w->Waiting(), 7u);
  for (int i = 0; i < 6; ++i) w->Done(0);
  w->Close();
  EXPECT_EQ(r.started, (std::vector<std::string>{"blocker", "a1", "b1", "c1", "a2", "b2", "a3", "a4 (closed)"}));
  EXPECT_EQ(w->Waiting(), 0u);
}

// A key whose next piece is too large for the room left is passed over by smaller pieces of
// other keys, and is the first to start once room frees.
TEST(Window, WorkThatDoesNotFitKeepsItsTurnWhileSmallerWorkGoes) {
  auto w = std::make_shared<Window>(10, 100);
  Recorder r;
  w->Submit(9, 60, r.Make("blocker"));
  w->Submit(1, 50, r.Make("big"));
  w->Submit(2, 30, r.Make("small1"));
  w->Submit(2, 30, r.Make("small2"));
  EXPECT_EQ(r.started, (std::vector<std::string>{"blocker", "small1"}));
  w->Done(60);  // the blocker: 70 bytes free
  EXPECT_EQ(r.started, (std::vector<std::string>{"blocker", "small1", "big"}));
  w->Done(30);  // small1
  EXPECT_EQ(r.started, (std::vector<std::string>{"blocker", "small1", "big", "small2"}));
  EXPECT_EQ(w->Running(), 2);
}

}  // namespace
}  // namespace utils
