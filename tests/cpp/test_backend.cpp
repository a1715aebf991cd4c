// Backend interface: lifecycle, device and stream model, sleep, and the
// length validation of the data operations.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/corvane.h"
#include "bit_compare.h"
#include "kernels/kernels.h"
#include "series.h"

namespace {

using testutil::bits_equal;
using testutil::GuardedBuffer;

// The messages are compared in full by throws(), so a change of one letter or full stop in the
// backend's text fails the tests that expect it.
const char kNotInitialized[] = "corvane not initialized.";
const char kAlreadyInitialized[] =
    "corvane already initialized. Call finalize() first.";
const char kDeviceZeroOnly[] = "CPU backend only supports device 0.";

// Succeeds only if f lets an E, or a class derived from it, escape and, when message is given, its
// what() equals message exactly. Another std::exception becomes a failure that quotes its text.
// Something thrown that is not a std::exception passes through to the caller.
template <class E>
testing::AssertionResult throws(const std::function<void()>& f,
                                const char* message = nullptr) {
  try {
    f();
  } catch (const E& e) {
    if (message != nullptr && std::string(e.what()) != message) {
      return testing::AssertionFailure()
             << "message \"" << e.what() << "\", expected \"" << message << "\"";
    }
    return testing::AssertionSuccess();
  } catch (const std::exception& e) {
    return testing::AssertionFailure()
           << "threw another exception type: " << e.what();
  }
  return testing::AssertionFailure() << "did not throw";
}

// Leaves the backend finalized whatever state earlier tests left it in.
void reset_backend() {
  // initialize() throws when the backend is already up, and swallowing that error leaves it
  // initialized on both paths, so the finalize() below has something to finalize. Calling
  // finalize() alone would throw on an uninitialized backend.
  try {
    corvane::initialize();
  } catch (const std::runtime_error&) {
  }
  corvane::finalize();
}

TEST(BackendLifecycle, FlagAndMessages) {
  reset_backend();
  EXPECT_TRUE(throws<std::runtime_error>(corvane::finalize, kNotInitialized));
  // Repeating the cycle shows that finalize() leads back to a state from which initialize() works
  // again, not just once.
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    EXPECT_NO_THROW(corvane::initialize());
    EXPECT_TRUE(throws<std::runtime_error>(corvane::initialize, kAlreadyInitialized));
    // The failed second initialize left the backend initialized.
    EXPECT_NO_THROW(corvane::finalize());
    EXPECT_TRUE(throws<std::runtime_error>(corvane::finalize, kNotInitialized));
  }
}

TEST(BackendDevices, SameAnswersInEitherState) {
  reset_backend();
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the number is unknown; one stream is expected then.
  const int streams = hw == 0 ? 1 : static_cast<int>(hw);
  for (bool initialized : {false, true}) {
    SCOPED_TRACE(initialized ? "initialized" : "not initialized");
    if (initialized) corvane::initialize();
    EXPECT_EQ(corvane::get_device_count(), 1);
    EXPECT_EQ(corvane::get_current_device(), 0);
    EXPECT_EQ(corvane::get_stream_count(), streams);
    EXPECT_NO_THROW(corvane::use_device(0));
    for (int device : {1, -1, 2, INT_MAX, INT_MIN}) {
      SCOPED_TRACE(testing::Message() << "device " << device);
      EXPECT_TRUE(throws<std::runtime_error>([device] { corvane::use_device(device); },
                                             kDeviceZeroOnly));
    }
    // The refused calls above must not have changed the current device.
    EXPECT_EQ(corvane::get_current_device(), 0);
  }
  // The second pass of the loop leaves the backend initialized, so it is finalized here for the
  // tests that follow.
  reset_backend();
}

TEST(BackendSleep, SleepsForCountModulo2To32) {
  using Clock = std::chrono::steady_clock;
  EXPECT_NO_THROW(corvane::sleep_us(0, 0));

  auto t0 = Clock::now();
  corvane::sleep_us(1500, 3);
  // Only a lower bound is checked, because a sleep may overrun by any amount on a busy machine.
  EXPECT_GE(Clock::now() - t0, std::chrono::microseconds(1500));

  // 2^32 + 5 sleeps 5 microseconds; without the wrap it would be 71 minutes.
  t0 = Clock::now();
  corvane::sleep_us((1ULL << 32) + 5, 0);
  // The limit lies far from both outcomes: 5 microseconds if the count wraps, about 4295 seconds
  // if it does not.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(60));
}

// ---------------------------------------------------------------------------
// Data operations: forwarding and length validation. Every refused call must
// leave the outputs untouched.

TEST(BackendData, MeanStdForwardsAndRejectsImpossibleWindows) {
  const std::vector<double> T = testutil::make_series(testutil::Shape::RandomWalk, 50, 3);
  // 50 values hold 50 - 7 + 1 = 44 windows of length 7, the exact size of each output.
  GuardedBuffer want_mu(44), want_sd(44);
  compute_mean_std(T.data(), want_mu.data(), want_sd.data(), 50, 7);
  // The results are held to the same bits for each stream number, a negative one included.
  for (int stream : {0, 5, -3}) {
    GuardedBuffer mu(44), sd(44);
    corvane::compute_mean_std(T.data(), mu.data(), sd.data(), 50, 7, stream);
    EXPECT_TRUE(bits_equal(want_mu.contents(), mu.contents()));
    EXPECT_TRUE(bits_equal(want_sd.contents(), sd.contents()));
  }

  GuardedBuffer mu(4), sd(4);
  // 52 is n + 2, one more than the length that leaves exactly zero windows. The last value is the
  // largest size_t, so a length check that adds to m would wrap around and could let it through.
  for (size_t m : {size_t{0}, size_t{52}, ~size_t{0}}) {
    EXPECT_TRUE(throws<std::invalid_argument>([&] {
      corvane::compute_mean_std(T.data(), mu.data(), sd.data(), 50, m, 0);
    }));
  }
  EXPECT_TRUE(mu.untouched());
  EXPECT_TRUE(sd.untouched());
}

TEST(BackendData, SlidingDotForwardsAndValidates) {
  const std::vector<double> T = testutil::make_series(testutil::Shape::RandomWalk, 40, 4);
  // Q has 42 values because the cases below go up to m = 42, so the query length passed never
  // exceeds the real array.
  const std::vector<double> Q = testutil::make_series(testutil::Shape::WhiteNoise, 42, 5);
  GuardedBuffer want(31);
  sliding_dot_product_fft(T.data(), Q.data(), want.data(), 40, 10);
  for (int stream : {0, 9}) {
    GuardedBuffer out(31);
    corvane::sliding_dot_product(T.data(), Q.data(), out.data(), 40, 10, stream);
    EXPECT_TRUE(bits_equal(want.contents(), out.contents()));
  }

  struct Case {
    size_t n, m;
    bool rejected;
  };
  // A call is refused when m > n + 1. At m = n + 1 the output has n - m + 1 = 0 entries, as with
  // 40 - 41 + 1, so the call is valid and writes nothing; that is why untouched() is expected for
  // accepted cases too.
  for (const Case c : {Case{40, 42, true}, Case{5, 40, true}, Case{40, 41, false},
                       Case{0, 1, false}, Case{0, 2, true}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " m=" << c.m);
    GuardedBuffer out(4);
    auto call = [&] {
      corvane::sliding_dot_product(T.data(), Q.data(), out.data(), c.n, c.m, 0);
    };
    if (c.rejected) {
      EXPECT_TRUE(throws<std::invalid_argument>(call));
    } else {
      EXPECT_NO_THROW(call());
    }
    EXPECT_TRUE(out.untouched());
  }
}

// An empty query has a zero dot product with every one of the n + 1
// windows: the entry writes them, as the Python function returns them.
TEST(BackendData, SlidingDotWithEmptyQueryWritesZeros) {
  const std::vector<double> T = {1.0, 2.0, 3.0, 4.0};
  GuardedBuffer out(T.size() + 1);
  // The prefill is not zero, so an entry the call skips shows up as 7.0 in the comparison.
  out.fill(7.0);
  corvane::sliding_dot_product(T.data(), T.data(), out.data(), T.size(), 0, 0);
  EXPECT_TRUE(out.guards_intact());
  EXPECT_TRUE(bits_equal(std::vector<double>(T.size() + 1, 0.0), out.contents()));
}

TEST(BackendData, SelfJoinValidatesLengths) {
  const std::vector<double> T = testutil::make_series(testutil::Shape::RandomWalk, 30, 6);
  struct Case {
    size_t n, m;
    bool rejected;
  };
  for (bool normalize : {true, false}) {
    // An empty window is refused whatever n is, and so is m > n + 1. m = n + 1 (30 and 31, or 0
    // and 1) is accepted as a profile without entries. Both distances must apply the same limits.
    for (const Case c : {Case{30, 0, true}, Case{0, 0, true}, Case{30, 32, true},
                         Case{10, 12, true}, Case{30, 31, false}, Case{0, 1, false}}) {
      SCOPED_TRACE(testing::Message() << "normalize=" << normalize << " n=" << c.n
                                      << " m=" << c.m);
      GuardedBuffer P(4);
      auto call = [&] { corvane::selfjoin(T.data(), P.data(), c.n, c.m, 0, normalize); };
      if (c.rejected) {
        EXPECT_TRUE(throws<std::invalid_argument>(call));
      } else {
        EXPECT_NO_THROW(call());
      }
      EXPECT_TRUE(P.untouched());
    }
  }
}

TEST(BackendData, AbJoinValidatesLengths) {
  const std::vector<double> T1 = testutil::make_series(testutil::Shape::RandomWalk, 30, 7);
  const std::vector<double> T2 = testutil::make_series(testutil::Shape::RandomWalk, 30, 8);
  // kNothing means that the call returns normally and writes nothing. The other two name the
  // exception expected.
  enum Outcome { kInvalid, kBadAlloc, kNothing };
  struct Case {
    size_t N1, N2, m;
    Outcome outcome;
  };
  // The profile has N1 - m + 1 entries and T2 has N2 - m + 1 windows. With N2 = 5 and m = 7 the
  // second count is -1, which as a size_t is the largest value there is, and the allocation fails.
  // Where N1 is too short as well, as in {3, 10, 12}, invalid_argument is expected instead. An
  // empty T2 is an error even if the profile would be empty too, as in {5, 5, 6}.
  const Case cases[] = {
      {10, 10, 0, kInvalid},  // empty window
      {5, 20, 7, kInvalid},   // m > N1 + 1
      {3, 10, 12, kInvalid},  // m > N1 + 1 and m > N2 + 1
      {20, 5, 7, kBadAlloc},  // m > N2 + 1 only: the windows of T2 wrap around
      {20, 5, 6, kInvalid},   // m == N2 + 1: T2 has no window
      {5, 5, 6, kInvalid},    // m == N2 + 1 == N1 + 1
      {5, 20, 6, kNothing},   // m == N1 + 1: empty profile
      {0, 20, 1, kNothing},
  };
  for (bool normalize : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "normalize=" << normalize << " N1=" << c.N1
                                      << " N2=" << c.N2 << " m=" << c.m);
      GuardedBuffer P(4);
      auto call = [&] {
        corvane::abjoin(T1.data(), T2.data(), P.data(), c.N1, c.N2, c.m, 0, normalize);
      };
      switch (c.outcome) {
        case kInvalid: EXPECT_TRUE(throws<std::invalid_argument>(call)); break;
        case kBadAlloc: EXPECT_TRUE(throws<std::bad_alloc>(call)); break;
        case kNothing: EXPECT_NO_THROW(call()); break;
      }
      // This holds after the failed allocation as well: P must not be written before the call is
      // known to succeed.
      EXPECT_TRUE(P.untouched());
    }
  }
}

}  // namespace
