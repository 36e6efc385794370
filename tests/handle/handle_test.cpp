/*
 * Drives the handle table through its engine functions: setting a type up and tearing it down,
 * creating, finding, resizing and deleting records, and counting pending loads. The fixture tests
 * register one spare type number with a maximum chosen per test, and the teardown terminates it so
 * that the next test can register it again. Many checks compare exact slot numbers, check values
 * or list positions, so the order of creations and deletions within a test is part of its meaning.
 * The tests on pending loads let a second thread finish the load while the main thread deletes the
 * handle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/QvHandle.h"
#include "engine/core/QvMemory.h"
#include "QvTestSupport.h"

namespace {

// The header must stay the first member: the engine hands records over as HandleInfo pointers, and
// the tests cast them back to TestRecord to reach payload.
struct TestRecord {
    HandleInfo info;
    int payload;
};

constexpr int kTestType = 25;  // a type number the engine does not use

// Type sits from bit 26 up, the check value in bits 18 to 25 and the slot in the low 18 bits. Type
// 25, check 99, slot 7 gives 0x64000000 | 0x018C0000 | 7 = 0x658C0007. Nothing is masked, so a
// check above 255 or a slot above 0x3FFFF would spill into the next field.
int MakeHandle(int type, int check, int slot) { return type << 26 | check << 18 | slot; }

class HandleFixture : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp, because the maximum and the callbacks differ. It
    // returns void since ASSERT_EQ cannot be used in a function that returns a value.
    void Init(int maxCount, HandleInitCallback init = nullptr, HandleTermCallback term = nullptr) {
        ASSERT_EQ(InitializeHandleType(kTestType, sizeof(TestRecord), maxCount, init, term, u"Test"), 0);
    }
    // Runs after a failed assertion too, so the type number is free for the next test. The result
    // is ignored because a test may already have terminated the type itself.
    void TearDown() override { TerminateHandleType(kTestType); }
    static int SlotOf(int handle) { return handle & 0x3FFFF; }
    // The mask drops the type bits that remain above the check value after the shift.
    static int CheckOf(int handle) { return (handle >> 18) & 0xFF; }
};

// Exact values hold only while no graph handle has been created earlier in the process, since each
// creation advances the check value.
TEST(HandleTypes, FirstGraphHandlesOfTheProcess) {
    const HandleTypeDefinition* graph = GetHandleTypeDefinition(HANDLETYPE_GRAPH);
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(InitializeHandleType(HANDLETYPE_GRAPH, sizeof(TestRecord), graph->maxCount, nullptr, nullptr, graph->name), 0);
    int first = CreateHandle(HANDLETYPE_GRAPH, 0, -1);
    int second = CreateHandle(HANDLETYPE_GRAPH, 0, -1);
    // Type 1, check 1, slot 0; the second handle has check 2 and slot 1, which is 0x04000000 |
    // 0x00080000 | 1.
    EXPECT_EQ(first, 0x04040000);
    EXPECT_EQ(second, 0x04080001);
    HandleInfo* record = LookUpHandle(second);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->handle, second);
    EXPECT_EQ(record->recordSize, static_cast<int>(sizeof(TestRecord)));
    EXPECT_EQ(record->asyncRequestId, -1);
    EXPECT_EQ(TerminateHandleType(HANDLETYPE_GRAPH), 0);
    EXPECT_EQ(LookUpHandle(first), nullptr);
}

TEST(HandleTypes, The41stFontIsRefusedWithALogLine) {
    // Must exist before the refused creation, so that the message is written while the capture is
    // active.
    qvtest::LogCapture log;
    const HandleTypeDefinition* font = GetHandleTypeDefinition(HANDLETYPE_FONT);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->maxCount, 40);
    ASSERT_EQ(InitializeHandleType(HANDLETYPE_FONT, sizeof(TestRecord), font->maxCount, nullptr, nullptr, font->name), 0);
    for (int i = 0; i < 40; ++i) ASSERT_NE(CreateHandle(HANDLETYPE_FONT, 0, -1), -1) << i;
    EXPECT_EQ(CreateHandle(HANDLETYPE_FONT, 0, -1), -1);
    // Searches for the line instead of comparing the whole text, so other log output does not
    // matter. The message is built from the type's name and its maximum.
    EXPECT_NE(log.Text().find("Fontハンドルの数が限界数( 40 )に達していて新たなハンドルを作成できません\r\n"), std::string::npos)
        << log.Text();
    EXPECT_EQ(TerminateHandleType(HANDLETYPE_FONT), 0);
}

TEST(HandleTypes, SetUpAndTearDownAreChecked) {
    // Types 0 and 32 lie just outside the accepted range. A type of 32 shifted by 26 would reach
    // the sign bit, and negative values are not handles.
    EXPECT_EQ(InitializeHandleType(0, sizeof(TestRecord), 10, nullptr, nullptr, u"Zero"), -1);
    EXPECT_EQ(InitializeHandleType(32, sizeof(TestRecord), 10, nullptr, nullptr, u"Big"), -1);
    // Four bytes cannot hold the HandleInfo header with which a record begins.
    EXPECT_EQ(InitializeHandleType(kTestType, 4, 10, nullptr, nullptr, u"Short"), -1);
    // Eighteen slot bits can number 0x40000 slots, so one more is refused.
    EXPECT_EQ(InitializeHandleType(kTestType, sizeof(TestRecord), 0x40001, nullptr, nullptr, u"Huge"), -1);
    // Still not set up: the refused calls above must have left nothing registered.
    EXPECT_EQ(TerminateHandleType(kTestType), -1);
    ASSERT_EQ(InitializeHandleType(kTestType, sizeof(TestRecord), 10, nullptr, nullptr, u"Test"), 0);
    EXPECT_EQ(InitializeHandleType(kTestType, sizeof(TestRecord), 10, nullptr, nullptr, u"Test"), -1);
    EXPECT_EQ(TerminateHandleType(kTestType), 0);
    EXPECT_EQ(CreateHandle(kTestType, 0, -1), -1);
}

TEST_F(HandleFixture, InvalidStaleAndForeignHandlesAreRefused) {
    Init(8);
    int live = CreateHandle(kTestType, 0, -1);
    ASSERT_NE(live, -1);
    int check = CheckOf(live);
    struct Case { const char* what; int handle; };
    // Each value differs from a usable handle in one respect. The live handle took slot 0 of 8, so
    // slot 5 is in range but empty and slot 8 is the first one out of range. INT32_MIN only adds
    // the sign bit to the live value.
    const Case cases[] = {
        {"none", -1},
        {"negative", INT32_MIN | live},
        {"other check bits on a used slot", MakeHandle(kTestType, (check + 1) & 0xFF, SlotOf(live))},
        {"free slot", MakeHandle(kTestType, check, 5)},
        {"slot beyond the maximum", MakeHandle(kTestType, check, 8)},
        {"largest slot number", MakeHandle(kTestType, check, 0x3FFFF)},
        {"type not set up", MakeHandle(kTestType + 1, check, SlotOf(live))},
        {"type zero", MakeHandle(0, check, SlotOf(live))},
    };
    int lost = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LookUpHandle(c.handle), nullptr);
        EXPECT_EQ(DeleteHandle(c.handle), -1);
        EXPECT_EQ(IsHandleAsyncLoading(c.handle), -1);
        // A refused handle has to return at once here; waiting on it would hang the test.
        EXPECT_EQ(WaitHandleAsyncLoad(c.handle), -1);
        EXPECT_EQ(IncrementAsyncLoadCount(c.handle, 1), -1);
        EXPECT_EQ(DecrementAsyncLoadCount(c.handle), -1);
        EXPECT_EQ(SetHandleLostFlag(c.handle, &lost), -1);
        EXPECT_EQ(ResizeHandleRecord(c.handle, 64), -1);
    }
    // None of the refused deletions may have touched the record that shares slot 0 with some of
    // the cases.
    EXPECT_NE(LookUpHandle(live), nullptr);
    EXPECT_EQ(DeleteHandle(live), 0);
    EXPECT_EQ(LookUpHandle(live), nullptr);
    EXPECT_EQ(DeleteHandle(live), -1);
}

TEST_F(HandleFixture, ReusedSlotGetsANewCheckValue) {
    Init(8);
    int a = CreateHandle(kTestType, 0, -1);
    int b = CreateHandle(kTestType, 0, -1);
    ASSERT_EQ(DeleteHandle(b), 0);
    int c = CreateHandle(kTestType, 0, -1);
    // The slot alone cannot tell the new handle from the deleted one. The check value has moved
    // on, so the old value b no longer matches the record in that slot.
    EXPECT_EQ(SlotOf(c), SlotOf(b));
    EXPECT_NE(c, b);
    EXPECT_EQ(LookUpHandle(b), nullptr);
    EXPECT_NE(LookUpHandle(c), nullptr);
    EXPECT_NE(LookUpHandle(a), nullptr);
}

TEST_F(HandleFixture, SlotsComeFromTheTopThenBelowTheLowestThenTheFirstGap) {
    Init(6);
    std::vector<int> handles;
    for (int i = 0; i < 6; ++i) handles.push_back(CreateHandle(kTestType, 0, -1));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(SlotOf(handles[i]), i);
    DeleteHandle(handles[0]);
    DeleteHandle(handles[1]);
    // Slots 2 to 5 remain in use, so the lowest mark moves up to 2 while the highest stays at 5.
    // With a maximum of 6 there is no room above, which is what sends the next creation below.
    EXPECT_EQ(GetHandleManager(kTestType)->lowestSlot, 2);
    EXPECT_EQ(SlotOf(CreateHandle(kTestType, 0, -1)), 1);   // just below the lowest (2)
    EXPECT_EQ(SlotOf(CreateHandle(kTestType, 0, -1)), 0);   // the lowest is 1: first gap
    // Slot 3 lies between used slots, so neither the lowest nor the highest mark changes, and only
    // a search finds it.
    DeleteHandle(handles[3]);
    EXPECT_EQ(SlotOf(CreateHandle(kTestType, 0, -1)), 3);   // first gap
    DeleteHandle(handles[5]);
    EXPECT_EQ(GetHandleManager(kTestType)->highestSlot, 4);
    EXPECT_EQ(SlotOf(CreateHandle(kTestType, 0, -1)), 5);   // above the highest again
}

TEST_F(HandleFixture, RequestedHandleValueGivesSlotAndCheck) {
    Init(16);
    // A third argument other than -1 asks for a particular slot and check value; -1 leaves both to
    // the engine.
    int wanted = MakeHandle(kTestType, 99, 7);
    EXPECT_EQ(CreateHandle(kTestType, 0, wanted), wanted);
    // The slot is taken now: another slot, the same check value.
    int again = CreateHandle(kTestType, 0, wanted);
    ASSERT_NE(again, -1);
    EXPECT_NE(SlotOf(again), 7);
    EXPECT_EQ(CheckOf(again), 99);
    // Slot 200 is beyond the maximum of 16, so the normal choice applies: 7 was requested, the
    // second handle went above it to 8, and this one goes to 9.
    EXPECT_EQ(CreateHandle(kTestType, 0, MakeHandle(kTestType, 3, 200)) & 0x3FFFF, 9);  // slot out of range
}

TEST_F(HandleFixture, CheckCounterWrapsAfter254AndSurvivesReinitialisation) {
    Init(4);
    // The counter is advanced before it is used: 253 becomes 254 for a, and the next step goes to
    // 0 for b, so 255 is passed over.
    GetHandleManager(kTestType)->checkCounter = 253;
    int a = CreateHandle(kTestType, 0, -1);
    int b = CreateHandle(kTestType, 0, -1);
    EXPECT_EQ(CheckOf(a), 254);
    EXPECT_EQ(CheckOf(b), 0);
    ASSERT_EQ(TerminateHandleType(kTestType), 0);
    Init(4);
    EXPECT_EQ(CheckOf(CreateHandle(kTestType, 0, -1)), 1);
}

TEST_F(HandleFixture, DeletionSetsTheLostFlagAndUnlinksTheRecord) {
    Init(8);
    int a = CreateHandle(kTestType, 0, -1);
    int b = CreateHandle(kTestType, 0, -1);
    int lost = 0;
    // The engine keeps the address and writes -1 through it on deletion, so the variable has to
    // outlive the handle.
    EXPECT_EQ(SetHandleLostFlag(a, &lost), 0);
    HandleManager* manager = GetHandleManager(kTestType);
    EXPECT_EQ(manager->listHead.next->handle, b);  // newest first
    EXPECT_EQ(manager->listHead.next->next->handle, a);
    EXPECT_EQ(DeleteHandle(a), 0);
    EXPECT_EQ(lost, -1);
    EXPECT_EQ(manager->listHead.next->handle, b);
    // The list ends in a tail node inside the manager, not in a null pointer, so a walk has to
    // stop at its address.
    EXPECT_EQ(manager->listHead.next->next, &manager->listTail);
    EXPECT_EQ(manager->liveCount, 1);
}

TEST_F(HandleFixture, ResizedRecordKeepsDataAndListLinks) {
    Init(8);
    int a = CreateHandle(kTestType, 0, -1);
    int b = CreateHandle(kTestType, 0, -1);
    int c = CreateHandle(kTestType, 0, -1);
    // The middle record of three is resized, so links on both sides of it have to stay right.
    reinterpret_cast<TestRecord*>(LookUpHandle(b))->payload = 1234;
    ASSERT_EQ(ResizeHandleRecord(b, 4096), 0);
    // Looked up again because a resize may move the record, which makes earlier pointers to it
    // unusable.
    auto* resized = reinterpret_cast<TestRecord*>(LookUpHandle(b));
    ASSERT_NE(resized, nullptr);
    EXPECT_EQ(resized->payload, 1234);
    EXPECT_EQ(resized->info.recordSize, 4096);
    // Last byte of the grown record: the added space is zeroed.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(resized)[4095], 0);
    HandleManager* manager = GetHandleManager(kTestType);
    std::vector<int> order;
    for (HandleList* node = manager->listHead.next; node != &manager->listTail; node = node->next) {
        // The node's data pointer must name the same address as the lookup, or the list would
        // still lead to the old memory.
        EXPECT_EQ(LookUpHandle(node->handle), node->data);
        order.push_back(node->handle);
    }
    EXPECT_EQ(order, (std::vector<int>{c, b, a}));
    EXPECT_EQ(ResizeHandleRecord(b, 8), -1);  // smaller than the header
}

// The callbacks receive only the record, so their counts and the payload to keep pass through
// globals, which the test resets before it starts.
int g_initCalls = 0;
int g_termCalls = 0;
int g_keepPayload = -1;
// The value 7 lets the test see that the callback has run by the time CreateHandle returns.
void CountInit(HandleInfo* record) {
    ++g_initCalls;
    reinterpret_cast<TestRecord*>(record)->payload = 7;
}
// A nonzero result keeps the record alive. The call is counted before that decision, so a kept
// record counts as well.
int TermKeepingOne(HandleInfo* record) {
    ++g_termCalls;
    return reinterpret_cast<TestRecord*>(record)->payload == g_keepPayload ? 1 : 0;
}

TEST_F(HandleFixture, CallbacksAndFilteredDeleteAll) {
    g_initCalls = g_termCalls = 0;
    g_keepPayload = 2;
    Init(16, CountInit, TermKeepingOne);
    std::vector<int> handles;
    for (int i = 0; i < 6; ++i) {
        handles.push_back(CreateHandle(kTestType, 0, -1));
        EXPECT_EQ(reinterpret_cast<TestRecord*>(LookUpHandle(handles[i]))->payload, 7);
        reinterpret_cast<TestRecord*>(LookUpHandle(handles[i]))->payload = i;
    }
    EXPECT_EQ(g_initCalls, 6);
    // The filter keeps odd payloads; the term callback keeps payload 2.
    EXPECT_EQ(DeleteAllHandles(kTestType, [](HandleInfo* r) { return reinterpret_cast<TestRecord*>(r)->payload % 2; }), 0);
    std::vector<int> left;
    for (int h : handles) {
        if (LookUpHandle(h)) left.push_back(reinterpret_cast<TestRecord*>(LookUpHandle(h))->payload);
    }
    // The filter spares 1, 3 and 5 before the term callback is asked; the callback then spares 2,
    // so only 0 and 4 go.
    EXPECT_EQ(left, (std::vector<int>{1, 2, 3, 5}));
    EXPECT_EQ(g_termCalls, 3);  // payloads 0, 2 and 4
    // No payload is -1, so the callback now lets the four remaining records go, and the null
    // filter holds none back.
    g_keepPayload = -1;
    EXPECT_EQ(DeleteAllHandles(kTestType, nullptr), 0);
    EXPECT_EQ(GetHandleManager(kTestType)->liveCount, 0);
    EXPECT_EQ(DeleteAllHandles(kTestType + 1, nullptr), -1);
}

TEST_F(HandleFixture, AsyncLoadCounts) {
    Init(8);
    EXPECT_EQ(IsHandleAsyncLoading(-1), -1);
    // The second argument 1 creates the handle with one load already pending. The increment below
    // makes two, so two decrements are needed before it counts as loaded.
    int h = CreateHandle(kTestType, 1, -1);
    EXPECT_EQ(IsHandleAsyncLoading(h), 1);
    EXPECT_EQ(IncrementAsyncLoadCount(h, 42), 0);
    EXPECT_EQ(LookUpHandle(h)->asyncRequestId, 42);
    EXPECT_EQ(DecrementAsyncLoadCount(h), 0);
    EXPECT_EQ(IsHandleAsyncLoading(h), 1);
    EXPECT_EQ(DecrementAsyncLoadCount(h), 0);
    EXPECT_EQ(IsHandleAsyncLoading(h), 0);
    EXPECT_EQ(WaitHandleAsyncLoad(h), 0);
    EXPECT_EQ(DecrementAsyncLoadCount(h), -1);  // nothing pending
    // Marked delete-when-loaded: the last load deletes it.
    EXPECT_EQ(IncrementAsyncLoadCount(h, 5), 0);
    // Set while one load is pending, so the single decrement that follows brings the count to zero
    // and deletes the record.
    LookUpHandle(h)->deleteWhenLoaded = 1;
    EXPECT_EQ(DecrementAsyncLoadCount(h), 0);
    EXPECT_EQ(LookUpHandle(h), nullptr);
}

TEST_F(HandleFixture, DeleteWaitsForAPendingLoad) {
    Init(8);
    int h = CreateHandle(kTestType, 1, -1);
    std::atomic<bool> finished{false};
    std::thread loader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // Set before the decrement: if DeleteHandle really waited for the count to reach zero, the
        // flag must be true when it returns.
        finished = true;
        DecrementAsyncLoadCount(h);
    });
    EXPECT_EQ(DeleteHandle(h), 0);
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(LookUpHandle(h), nullptr);
    // The thread uses local variables by reference, so it has to end before they go out of scope.
    loader.join();
}

TEST_F(HandleFixture, DeleteWhileWaitingForALoadThatDeletesTheHandle) {
    Init(8);
    int h = CreateHandle(kTestType, 1, -1);
    // Set before the thread starts. The decrement then deletes the record under the waiting
    // DeleteHandle, which must still report success and not touch the freed record.
    LookUpHandle(h)->deleteWhenLoaded = 1;
    std::thread loader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        DecrementAsyncLoadCount(h);
    });
    EXPECT_EQ(DeleteHandle(h), 0);
    EXPECT_EQ(LookUpHandle(h), nullptr);
    loader.join();
}

TEST_F(HandleFixture, CancellableRequestIsNotWaitedFor) {
    Init(8);
    // Static, so that the hook lambdas can use them without a capture.
    static std::atomic<int> asked{-1};
    static std::atomic<int> work{0};
    HandleAsyncLoaderHooks hooks{[](int id) { asked = id; return 1; }, [] { work++; }};
    SetHandleAsyncLoaderHooks(&hooks);
    int h = CreateHandle(kTestType, 0, -1);
    // No thread will ever finish this load. The first hook answers 1 for request 17, which lets
    // the deletion go on without waiting.
    IncrementAsyncLoadCount(h, 17);
    EXPECT_EQ(DeleteHandle(h), 0);  // would hang without the cancel
    EXPECT_EQ(asked.load(), 17);
    EXPECT_EQ(LookUpHandle(h), nullptr);
    // The hooks object is local and its address was handed over, so it is detached before the test
    // returns.
    SetHandleAsyncLoaderHooks(nullptr);
}

TEST_F(HandleFixture, RecordsAreTrackedAllocations) {
    int64_t before = GetTrackedAllocCount();
    Init(100);
    EXPECT_EQ(GetTrackedAllocCount(), before + 1);  // the slot table
    int h = CreateHandle(kTestType, 0, -1);
    EXPECT_EQ(GetTrackedAllocCount(), before + 2);
    DeleteHandle(h);
    // Deleting the record gives back one allocation and terminating the type gives back the slot
    // table, so the count returns to its start.
    TerminateHandleType(kTestType);
    EXPECT_EQ(GetTrackedAllocCount(), before);
}

}  // namespace

namespace {

// Each thread deletes 67 of its 200 handles (i = 0, 3, ... 198) and keeps 133, so 532 remain. The
// maximum of 1000 is therefore never reached, and a failed creation cannot be blamed on lack of
// room.
TEST_F(HandleFixture, ThreadsCreateAndDeleteConcurrently) {
    Init(1000);
    std::vector<std::vector<int>> created(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The outer vector is already at full size and each thread writes only to its own inner
        // one, so no lock is needed. The index t is copied because the loop goes on changing it.
        threads.emplace_back([t, &created] {
            for (int i = 0; i < 200; ++i) {
                int h = CreateHandle(kTestType, 0, -1);
                created[t].push_back(h);
                if (i % 3 == 0) {
                    DeleteHandle(h);
                    created[t].back() = -1;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<int> all;
    for (auto& list : created) {
        for (int h : list) {
            if (h == -1) continue;
            EXPECT_NE(LookUpHandle(h), nullptr);
            all.push_back(h);
        }
    }
    // Sorting brings equal values together, so adjacent_find would reveal a handle given out
    // twice.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(GetHandleManager(kTestType)->liveCount, static_cast<int>(all.size()));
    for (int h : all) EXPECT_EQ(DeleteHandle(h), 0);
    EXPECT_EQ(GetHandleManager(kTestType)->liveCount, 0);
}

}  // namespace
