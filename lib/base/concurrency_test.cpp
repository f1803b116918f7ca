/*
 * Runs signals, the queue, the wait group and the timed mutex on real threads with short real
 * sleeps. A helper thread fires, offers or releases while the test thread waits, so both sides of
 * each hand-over are exercised. Lower bounds on elapsed time show that a wait did not give up
 * early, while long deadlines such as 10s only limit how long a failing case can take.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/queue.h"
#include "lib/base/signal.h"
#include "lib/base/timed_mutex.h"
#include "lib/base/wait_group.h"

namespace z7::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SignalTest, WaitGivesWayToTheTimerUntilFired) {
  Signal signal;
  const auto start = Clock::now();
  EXPECT_FALSE(signal.WaitFor(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);

  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    signal.Fire();
  });
  EXPECT_TRUE(signal.WaitFor(10s));
  firer.join();
  signal.Fire();  // a second firing changes nothing
  EXPECT_TRUE(signal.Fired());
  // Firing is permanent, so even a wait of no length reports true.
  EXPECT_TRUE(signal.WaitFor(0ms));
}

TEST(SignalTest, WaitAnyReportsWhichSignalFired) {
  Signal a, b;
  // No signal has fired when the deadline passes, which is reported as -1 rather than as an index.
  EXPECT_EQ(WaitAny({&a, &b}, Deadline::In(20ms)), -1);
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    b.Fire();
  });
  // The null entry is skipped but keeps its place, so b is reported as index 2, not 1.
  EXPECT_EQ(WaitAny({&a, nullptr, &b}, Deadline::In(10s)), 2);
  firer.join();
  a.Fire();
  // Both have fired by now; the result is a's index although b fired first.
  EXPECT_EQ(WaitAny({&a, &b}, Deadline::Never()), 0);
}

TEST(SignalTest, SubscriptionRunsOnFireAndAtOnceWhenAlreadyFired) {
  Signal signal;
  int calls = 0;
  {
    Signal::Subscription sub(&signal, [&] { ++calls; });
    EXPECT_EQ(calls, 0);
    signal.Fire();
    EXPECT_EQ(calls, 1);
  }
  // The constructor itself runs the callback here, taking calls from 1 to 2, as the signal will
  // not fire anew for a late subscriber.
  Signal::Subscription late(&signal, [&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(QueueTest, HandOverCompletesOnlyWhenTaken) {
  // Capacity 0 has no slot to store a value in, so an offer can complete only together with a
  // take.
  Queue<int> queue(0);
  std::atomic<bool> offered{false};
  std::thread producer([&] {
    EXPECT_EQ(queue.Offer(7, Deadline::In(10s)), WaitStatus::kOk);
    offered = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(offered);  // nobody took it yet
  EXPECT_EQ(queue.Take(Deadline::In(10s)), 7);
  producer.join();
  EXPECT_TRUE(offered);
}

TEST(QueueTest, HandOverThatTimesOutWithdrawsItsValue) {
  Queue<int> queue(0);
  EXPECT_EQ(queue.Offer(1, Deadline::In(20ms)), WaitStatus::kTimeout);
  // Finding nothing here shows that the timed-out offer did not leave its 1 behind for a later
  // taker.
  EXPECT_EQ(queue.Take(Deadline::In(20ms)), std::nullopt);
}

TEST(QueueTest, CapacityOneAcceptsOneWithoutATaker) {
  Queue<std::string> queue(1);
  EXPECT_EQ(queue.Offer("first", Deadline::In(0ms)), WaitStatus::kOk);
  EXPECT_EQ(queue.Offer("second", Deadline::In(20ms)), WaitStatus::kTimeout);
  EXPECT_EQ(queue.Take(Deadline::In(0ms)), "first");
  EXPECT_EQ(queue.Take(Deadline::In(0ms)), std::nullopt);
}

TEST(QueueTest, SignalsCancelWaitingOffersAndTakes) {
  for (int capacity : {0, 1}) {
    SCOPED_TRACE(capacity);
    Queue<int> queue(capacity);
    Signal cancel, other;
    // With a free slot the offer below would succeed at once; filling it makes the offer wait, as
    // it does at capacity 0 with no taker.
    if (capacity == 1) {
      ASSERT_EQ(queue.Offer(0), WaitStatus::kOk);  // fill the slot
    }
    std::thread firer([&] {
      std::this_thread::sleep_for(20ms);
      cancel.Fire();
    });
    const auto start = Clock::now();
    // There is no deadline and the fired signal is second in the list, so only watching the whole
    // list ends this wait.
    EXPECT_EQ(queue.Offer(1, Deadline::Never(), {&other, &cancel}), WaitStatus::kCancelled);
    EXPECT_LT(Clock::now() - start, 5s);
    firer.join();

    // A fresh queue is needed because at capacity 1 the first one still holds its 0, which a take
    // could return.
    Queue<int> empty(capacity);
    EXPECT_EQ(empty.Take(Deadline::Never(), {&cancel}), std::nullopt);
    // An already fired signal wins over a value that could be handed over.
    EXPECT_EQ(empty.Offer(2, Deadline::Never(), {&cancel}), capacity == 0 ? WaitStatus::kCancelled : WaitStatus::kOk);
  }
}

TEST(QueueTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  for (int capacity : {0, 1}) {
    SCOPED_TRACE(capacity);
    Queue<int> queue(capacity);
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 500, kStop = -1;
    std::atomic<long long> sum{0};
    std::atomic<int> received{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        for (auto value = queue.Take(); value && *value != kStop; value = queue.Take()) {
          sum += *value;
          ++received;
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // Producer p offers p * 500 + 1 to p * 500 + 500, so together the four offer each number
        // from 1 to 2000 once.
        for (int i = 1; i <= kPerProducer; ++i) EXPECT_EQ(queue.Offer(p * kPerProducer + i), WaitStatus::kOk);
      });
    }
    // Stops go in only after every producer has returned; earlier ones could end the consumers
    // while producers still wait to offer. Each consumer leaves at its first stop, hence one stop
    // per consumer.
    for (auto& t : producers) t.join();
    for (int c = 0; c < kConsumers; ++c) EXPECT_EQ(queue.Offer(kStop), WaitStatus::kOk);
    for (auto& t : consumers) t.join();
    // For n = 2000 the sum must be 2001000; the count catches a lost or repeated value, and the
    // sum catches one replaced by another.
    const long long n = kProducers * kPerProducer;
    EXPECT_EQ(received, n);
    EXPECT_EQ(sum, n * (n + 1) / 2);
  }
}

TEST(WaitGroupTest, WaitsForEveryDoneAndCanGrowWhileWaited) {
  WaitGroup group;
  EXPECT_TRUE(group.WaitUntil(Deadline::In(0ms)));  // zero: nothing to wait for
  group.Add(1);
  std::atomic<bool> second_done{false};
  std::thread first([&] {
    // Adding before its own Done takes the count through 1, 2, 1, 0. In the other order it could
    // touch zero and release the waiter before the second thread had finished.
    group.Add(1);  // grows before its own work ends
    std::thread second([&] {
      std::this_thread::sleep_for(30ms);
      // Must come before Done, as the waiter may read the flag as soon as the count reaches zero.
      second_done = true;
      group.Done();
    });
    second.detach();
    group.Done();
  });
  EXPECT_TRUE(group.WaitUntil(Deadline::In(10s)));
  EXPECT_TRUE(second_done);
  first.join();
  group.Add(1);
  EXPECT_FALSE(group.WaitUntil(Deadline::In(20ms)));
  group.Done();
  group.Wait();
}

TEST(TimedMutexTest, OwnerTryingAgainTimesOutAndAnotherThreadMayRelease) {
  TimedMutex mutex;
  ASSERT_TRUE(mutex.TryLock(Deadline::In(0ms)));
  const auto start = Clock::now();
  // The mutex is not recursive: its own holder waits the full 50ms and fails. With
  // std::timed_mutex this call, and the unlock from another thread below, would be undefined
  // behaviour.
  EXPECT_FALSE(mutex.TryLock(Deadline::In(50ms)));
  EXPECT_GE(Clock::now() - start, 50ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    mutex.Unlock();
  });
  EXPECT_TRUE(mutex.TryLock(Deadline::In(10s)));
  releaser.join();
  mutex.Unlock();
}

TEST(TimedMutexTest, ExcludesConcurrentHolders) {
  TimedMutex mutex;
  // Deliberately not atomic: two holders at once could lose an increment and leave the total below
  // 4 * 1000.
  int counter = 0;  // guarded by mutex; ThreadSanitizer sees any overlap
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        mutex.Lock();
        ++counter;
        mutex.Unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
}

}  // namespace
}  // namespace z7::base
