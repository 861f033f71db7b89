/*
 * Runs the whole-word bitmap code side by side with a slow model that keeps one flag per record,
 * and fails where the two differ. Fill builds a random bitmap and its model in step, a test
 * applies the same operation to both, and ExpectSame compares size, flags and count. Results that
 * can be worked out by hand stand in tables of fixed cases, while the differential tests sweep
 * sizes around the 32-bit word edges. The random engines start from constant seeds, so a failing
 * run can be repeated. The pool tests work on the one process-wide pool and therefore use a
 * fixture of their own.
 */
#include "records_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace ostrim {
namespace {

// The plain meaning of a bitmap, one flag per record, record n at index n - 1; the
// operations below are the bit-by-bit forms the whole-word code must agree with.
struct Model {
    // The vector's length is the size, so the model has no room for bits past it: the state the
    // real bitmap must hide cannot arise here.
    std::vector<bool> bits;

    int32_t Size() const { return int32_t(bits.size()); }
    // The range tests must come first: n = 0 would turn into a huge index once cast to size_t. The
    // 64-bit parameter lets loops run past the size without wrapping.
    bool IsSet(int64_t n) const { return n >= 1 && n <= Size() && bits[size_t(n - 1)]; }
    // Stops at the size, so n may lie far beyond it. With 40 records all set, n = 37 gives 36 and
    // n = 1000 gives 40; n = size + 1 gives the total, which is how ExpectSame uses it.
    int32_t CountBefore(int64_t n) const {
        int32_t count = 0;
        for (int64_t r = 1; r < n && r <= Size(); ++r) count += IsSet(r);
        return count;
    }
    // Position and counter move at each record found, not at the end, so a skip that runs out
    // still leaves them at the last hit. A count of 0 or less succeeds without touching either.
    bool SkipForward(int32_t& position, int32_t count, int32_t& counter) const {
        int32_t found = 0;
        if (count <= 0) return true;
        // Widened before the 1 is added, so a position of INT32_MAX cannot overflow. A negative
        // start merely passes over numbers that IsSet reports as clear.
        for (int64_t r = int64_t(position) + 1; r <= Size(); ++r) {
            if (!IsSet(r)) continue;
            position = int32_t(r);
            ++counter;
            if (++found == count) return true;
        }
        return false;
    }
    bool SkipBackward(int32_t& position, int32_t count, int32_t& counter) const {
        int32_t found = 0;
        if (count <= 0) return true;
        // A start beyond the end is pulled back to the size: from 41 or from INT32_MAX in a set of
        // 40 records, the first one looked at is 40.
        for (int64_t r = std::min<int64_t>(int64_t(position) - 1, Size()); r >= 1; --r) {
            if (!IsSet(r)) continue;
            position = int32_t(r);
            --counter;
            if (++found == count) return true;
        }
        return false;
    }
};

// A failed ASSERT returns from this helper alone, not from the test that called it. A caller that
// must stop has to ask HasFatalFailure itself.
void ExpectSame(const TRecordsBitmap& bitmap, const Model& model, const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(bitmap.Size(), model.Size());
    // Reads on for more than a full word past the size. At size 40 the last word also holds the
    // bits of 41 to 64, and the loop goes to 73, so a stray bit in that word would be reported.
    for (int64_t r = -1; r <= model.Size() + 33; ++r)
        ASSERT_EQ(bitmap.IsSet(int32_t(r)), model.IsSet(r)) << "record " << r;
    ASSERT_EQ(bitmap.CountSet(), model.CountBefore(int64_t(model.Size()) + 1));
}

// A bitmap and its model with records set at random. Half of them are made by SetAll and
// excluding, which leaves bits set past the size in the last word.
void Fill(std::mt19937& random, int32_t size, double density, TRecordsBitmap& bitmap,
          Model& model) {
    bitmap.SetSize(size);
    model.bits.assign(size_t(size), false);
    const bool fromAllSet = random() & 1;
    if (fromAllSet) {
        bitmap.SetAll();
        model.bits.assign(size_t(size), true);
    }
    std::bernoulli_distribution take(density);
    // Each record is either included or excluded, so the outcome is the same from a clear or a
    // full start. Leaving out the Exclude would keep unwanted records after SetAll.
    for (int32_t r = 1; r <= size; ++r) {
        const bool set = take(random);
        if (set) {
            bitmap.Include(r);
        } else {
            bitmap.Exclude(r);
        }
        model.bits[size_t(r - 1)] = set;
    }
}

// One below, on and one above the word edges at 32 and 64, plus the single record. 1000 adds a
// longer set that ends inside a word: 31 full words and 8 bits.
const int32_t kBoundarySizes[] = {1, 31, 32, 33, 63, 64, 65, 1000};
const double kDensities[] = {0.0, 0.02, 0.5, 0.97, 1.0};

TEST(RecordsBitmapEdgeCases, AsTable) {
    struct Case {
        const char* name;
        // A function rather than a value, so each case builds its own bitmap when the loop reaches
        // it. Results are widened to 64 bits to let counts, sizes and packed values share one
        // table.
        std::function<int64_t()> actual;
        int64_t expected;
    };
    // Handed back by pointer because the bitmap can be neither copied nor moved.
    const auto sized = [](int32_t n) {
        auto bitmap = std::make_unique<TRecordsBitmap>();
        bitmap->SetSize(n);
        return bitmap;
    };
    // Bit counts round up to whole words, so 40 records take 2 words or 64 bits. Storage rounds up
    // to 256 bytes, which hold 2048 records; 2049 need 65 words, 260 bytes, and so a second step.
    const Case cases[] = {
        {"SetSize 40: bit count", [&] { return sized(40)->BitCount(); }, 64},
        {"SetSize 40: words", [&] { return sized(40)->WordCount(); }, 2},
        {"SetSize 64: bit count", [&] { return sized(64)->BitCount(); }, 64},
        {"SetSize 64: words", [&] { return sized(64)->WordCount(); }, 2},
        {"SetSize 40: capacity is one step", [&] { return sized(40)->Capacity(); }, 256},
        {"SetSize 2049: capacity two steps", [&] { return sized(2049)->Capacity(); }, 512},
        {"SetSize 0 frees the storage",
         [&] {
             // Capacity and pointer are tested in one number: the sum is 0 only when both are
             // gone.
             auto b = sized(40);
             b->SetSize(0);
             return int64_t(b->Capacity()) + (b->Words() != nullptr);
         },
         0},
        {"shrinking keeps the storage",
         [&] {
             // 5000 records take 157 words or 628 bytes, rounded up to 768. That figure must
             // survive the shrink to 10.
             auto b = sized(5000);
             b->SetSize(10);
             return b->Capacity();
         },
         768},
        {"SetAll on 40 counts 40",
         [&] {
             auto b = sized(40);
             b->SetAll();
             return b->CountSet();
         },
         40},
        {"InvertAll of empty 40 counts 40",
         [&] {
             auto b = sized(40);
             b->InvertAll();
             return b->CountSet();
         },
         40},
        {"SkipForward to first set record 33: position",
         [&] {
             auto b = sized(100);
             b->Include(33);
             b->Include(70);
             // The skip cases pack their outputs into one number: position times 1000 plus the
             // counter, with a million added where success is checked too. Here position 33 and
             // counter 6 give 33006.
             int32_t position = 0, counter = 5;
             b->SkipForward(position, 1, counter);
             return position * 1000 + counter;
         },
         33 * 1000 + 6},
        {"SkipForward past the last set record: result, position, counter",
         [&] {
             auto b = sized(100);
             // From position 10 the skip passes 40, 64, 65 and 90, then runs out with 4 of the 10
             // found. Record 3 lies below the start and must not count.
             for (int32_t r : {3, 40, 64, 65, 90}) b->Include(r);
             int32_t position = 10, counter = 0;
             const bool found = b->SkipForward(position, 10, counter);
             return found * 1000000 + position * 1000 + counter;
         },
         90 * 1000 + 4},
        {"SkipForward with nothing set leaves the position",
         [&] {
             auto b = sized(100);
             int32_t position = 7, counter = 2;
             const bool found = b->SkipForward(position, 1, counter);
             return found * 1000000 + position * 1000 + counter;
         },
         7 * 1000 + 2},
        {"SkipBackward from past the end steps to the last record",
         [&] {
             auto b = sized(40);
             b->SetAll();
             // 41 is the place just after the last record, so one step back must give record 40
             // and lower the counter from 41 to 40.
             int32_t position = 41, counter = 41;
             const bool found = b->SkipBackward(position, 1, counter);
             return found * 1000000 + position * 1000 + counter;
         },
         1000000 + 40 * 1000 + 40},
        {"SkipBackward from far past the end ignores bits past the size",
         [&] {
             auto b = sized(40);
             b->SetAll();
             // SetAll may have filled the last word up to the bit of record 64. A walk that began
             // at the top of that word instead of at the size would stop on a record that does not
             // exist.
             int32_t position = INT32_MAX, counter = 0;
             b->SkipBackward(position, 1, counter);
             return position;
         },
         40},
        {"CountSetBefore of record 1", [&] { return sized(40)->CountSetBefore(1); }, 0},
        {"CountSetBefore of record 37, all set",
         [&] {
             // Crosses a word edge: 32 records come from the first word and 4 from the second,
             // with record 37 itself left out.
             auto b = sized(40);
             b->SetAll();
             return b->CountSetBefore(37);
         },
         36},
        {"CountSetBefore past the size, all set",
         [&] {
             auto b = sized(40);
             b->SetAll();
             return b->CountSetBefore(1000);
         },
         40},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual(), c.expected) << c.name;
}

// Record numbers beyond the size come from index pages of a table that grew, or from a
// damaged index; they must be no-ops, and the sanitizer sees any stray write.
TEST(RecordsBitmapBounds, RecordsOutsideTheSizeTouchNothing) {
    // Size 0 has no storage at all, 40 ends inside a word, and 64 fills its last word, so record
    // 65 would already need another one.
    for (int32_t size : {0, 1, 40, 64, 65}) {
        SCOPED_TRACE(size);
        TRecordsBitmap bitmap;
        bitmap.SetSize(size);
        // The values cover both ends of the integer range, where n - 1 may not be computed before
        // the range test, and numbers just past the size, whose bit can still lie in allocated
        // memory.
        for (int32_t r : {INT32_MIN, -1, 0, size + 1, size + 40, 1 << 20, INT32_MAX}) {
            bitmap.Include(r);
            EXPECT_FALSE(bitmap.IsSet(r)) << r;
            bitmap.Exclude(r);
        }
        EXPECT_EQ(bitmap.CountSet(), 0);
        bitmap.SetAll();
        EXPECT_EQ(bitmap.CountSet(), size);
        for (int32_t r : {size + 1, INT32_MAX}) EXPECT_FALSE(bitmap.IsSet(r));
    }
}

TEST(RecordsBitmapBounds, GrowingMakesNoRecordAppear) {
    // SetAll, InvertAll and a shrink leave bits set past the size; none of them may turn
    // into a record when the size grows, within the same storage or into new storage.
    using Prepare = std::function<void(TRecordsBitmap&)>;
    // Each preparation must leave exactly records 1 to 40 set, as the count before the growth
    // confirms. They differ in how they get there and so in what may be left beyond 40.
    const Prepare preparations[] = {
        [](TRecordsBitmap& b) { b.SetAll(); },
        [](TRecordsBitmap& b) { b.InvertAll(); },
        [](TRecordsBitmap& b) {
            // Filling 3000 records before the shrink can leave set bits in many words beyond the
            // two that size 40 uses, not just in the last one.
            b.SetSize(3000);
            b.SetAll();
            b.SetSize(40);
        },
    };
    for (const Prepare& prepare : preparations) {
        // From 40, sizes 41 and 64 stay in the second word, 65 needs a third, 2048 is the most
        // that 256 bytes hold, 2049 takes another step, and 100000 goes far beyond the storage in
        // hand.
        for (int32_t grownTo : {41, 64, 65, 2048, 2049, 100000}) {
            SCOPED_TRACE(grownTo);
            TRecordsBitmap bitmap;
            bitmap.SetSize(40);
            prepare(bitmap);
            ASSERT_EQ(bitmap.CountSet(), 40);
            bitmap.SetSize(grownTo);
            EXPECT_EQ(bitmap.CountSet(), 40);
            EXPECT_FALSE(bitmap.IsSet(41));
            EXPECT_FALSE(bitmap.IsSet(grownTo));
            // Starting on the last real record, whatever the skip found could only be a leftover
            // bit.
            int32_t position = 40, counter = 0;
            EXPECT_FALSE(bitmap.SkipForward(position, 1, counter));
            EXPECT_EQ(position, 40);
        }
    }
}

TEST(RecordsBitmapDifferential, CountsAndSkipsAgreeWithTheModel) {
    std::mt19937 random(20261215);
    for (int32_t size : kBoundarySizes) {
        for (double density : kDensities) {
            const std::string where =
                "size " + std::to_string(size) + " density " + std::to_string(density);
            TRecordsBitmap bitmap;
            Model model;
            Fill(random, size, density, bitmap, model);
            ExpectSame(bitmap, model, where);
            for (int32_t n = -1; n <= size + 2; ++n)
                ASSERT_EQ(bitmap.CountSetBefore(n), model.CountBefore(n)) << where << " n " << n;
            // Counts around the word width, the exact size, and size + 1, which no set can
            // satisfy, so the result false and the position it leaves behind are checked as well.
            const int32_t counts[] = {0, 1, 2, 3, 31, 32, 33, 64, 65, size, size + 1};
            // The first set records listed, as many as there is room for.
            for (int32_t room : counts) {
                std::vector<int32_t> listed(size_t(std::max(room, 0))), expected;
                for (int32_t r = 1; r <= size && int32_t(expected.size()) < room; ++r)
                    if (model.IsSet(r)) expected.push_back(r);
                // Trimming to the returned number lets a single comparison check both how many
                // were listed and which ones.
                listed.resize(size_t(bitmap.ListSet(listed)));
                ASSERT_EQ(listed, expected) << where << " room " << room;
            }
            for (int32_t start = -1; start <= size + 2; ++start) {
                for (int32_t count : counts) {
                    // The records after start listed: those a step at a time would reach.
                    std::vector<int32_t> listed(size_t(std::max(count, 0))), expected;
                    // Starts of -1 and 0 both list from record 1.
                    for (int32_t r = std::max(start, 0) + 1;
                         r <= size && int32_t(expected.size()) < count; ++r)
                        if (model.IsSet(r)) expected.push_back(r);
                    listed.resize(size_t(bitmap.ListSetAfter(start, listed)));
                    ASSERT_EQ(listed, expected) << where << " after " << start << " room " << count;

                    // Both sides get the same start and counter. They are compared after failed
                    // skips too, because how far a failed skip moved them is part of its contract.
                    int32_t position = start, counter = 100;
                    int32_t modelPosition = start, modelCounter = 100;
                    ASSERT_EQ(bitmap.SkipForward(position, count, counter),
                              model.SkipForward(modelPosition, count, modelCounter))
                        << where << " forward from " << start << " by " << count;
                    ASSERT_EQ(position, modelPosition) << where << " from " << start;
                    ASSERT_EQ(counter, modelCounter) << where << " from " << start;

                    // The forward skips have moved these, so both are put back before the backward
                    // run.
                    position = modelPosition = start;
                    counter = modelCounter = 100;
                    ASSERT_EQ(bitmap.SkipBackward(position, count, counter),
                              model.SkipBackward(modelPosition, count, modelCounter))
                        << where << " backward from " << start << " by " << count;
                    ASSERT_EQ(position, modelPosition) << where << " from " << start;
                    ASSERT_EQ(counter, modelCounter) << where << " from " << start;
                }
            }
        }
    }
}

TEST(RecordsBitmapDifferential, AndOrNotAgreeWithTheModel) {
    std::mt19937 random(7);
    for (int32_t size : kBoundarySizes) {
        // The same size as callers normally use, and sizes on either side of it.
        for (int32_t otherSize : {size, 1, 31, 32, 33, 64, 65, size - 1, size + 1, 1000}) {
            // Size 1 produces an other size of 0 through size - 1, which is left out here.
            if (otherSize < 1) continue;
            const std::string where =
                "size " + std::to_string(size) + " other " + std::to_string(otherSize);
            TRecordsBitmap a, b;
            Model ma, mb;
            Fill(random, size, 0.5, a, ma);
            Fill(random, otherSize, 0.6, b, mb);

            TRecordsBitmap anded, ored, inverted;
            // Each operation changes its bitmap in place, so it works on a copy; a and b are
            // needed again below.
            anded.Assign(a);
            ored.Assign(a);
            inverted.Assign(a);
            anded.AndWith(b);
            ored.OrWith(b);
            inverted.InvertAll();
            Model mAnd = ma, mOr = ma, mNot = ma;
            for (int32_t r = 1; r <= size; ++r) {
                // The model of b reports records past its size as clear. With size 65 and other
                // size 32, records 33 to 65 vanish from the and but stay as they were in the or.
                mAnd.bits[size_t(r - 1)] = ma.IsSet(r) && mb.IsSet(r);
                mOr.bits[size_t(r - 1)] = ma.IsSet(r) || mb.IsSet(r);
                mNot.bits[size_t(r - 1)] = !ma.IsSet(r);
            }
            ExpectSame(anded, mAnd, where + " and");
            // Counted as it goes, also over a source whose last word has bits past its size.
            for (const TRecordsBitmap* source : {&a, &inverted}) {
                TRecordsBitmap counted;
                counted.Assign(*source);
                // AndWith followed by CountSet is the reference here, as AndWith has just been
                // compared with the model.
                TRecordsBitmap expected;
                expected.Assign(*source);
                expected.AndWith(b);
                EXPECT_EQ(counted.AndWithCounting(b), expected.CountSet()) << where;
                for (int32_t r = 1; r <= size; ++r)
                    ASSERT_EQ(counted.IsSet(r), expected.IsSet(r)) << where << " record " << r;
                // The copy and the and in one pass, into a full set of another size and
                // into the source itself, give the same.
                TRecordsBitmap fused, self;
                fused.SetSize(otherSize + 7);
                fused.SetAll();
                self.Assign(*source);
                for (TRecordsBitmap* into : {&fused, &self}) {
                    // For self the target is also the first source. Resizing or clearing the
                    // target before reading it would lose the very records to be combined.
                    EXPECT_EQ(into->AssignAndCounting(into == &self ? self : *source, b),
                              expected.CountSet())
                        << where;
                    EXPECT_EQ(into->Size(), size) << where;
                    EXPECT_EQ(into->CountSet(), expected.CountSet()) << where;
                    for (int32_t r = 1; r <= size; ++r)
                        ASSERT_EQ(into->IsSet(r), expected.IsSet(r)) << where << " record " << r;
                }
            }
            ExpectSame(ored, mOr, where + " or");
            ExpectSame(inverted, mNot, where + " not");
            // Bits past the size after a not stay invisible to skips and counts.
            int32_t position = 0, counter = 0, modelPosition = 0, modelCounter = 0;
            // No set holds size + 5 records, so both walks have to run to the end, where the
            // leftover bits are.
            EXPECT_EQ(inverted.SkipForward(position, size + 5, counter),
                      mNot.SkipForward(modelPosition, size + 5, modelCounter));
            EXPECT_EQ(position, modelPosition) << where;
            EXPECT_EQ(counter, modelCounter) << where;
        }
    }
}

TEST(RecordsBitmapDifferential, RandomOperationSequences) {
    // Sizes grow and shrink across word and storage-step boundaries between whole-word
    // operations, the order in which stale bits past the size could leak into records.
    std::mt19937 random(42);
    // 0 drops the storage, 2047 to 2049 surround the first 256-byte step, and 4100 needs 129 words
    // or 516 bytes, which takes a third step.
    const int32_t sizes[] = {0, 1, 31, 32, 33, 63, 64, 65, 1000, 2047, 2048, 2049, 4100};
    TRecordsBitmap bitmap;
    Model model;
    for (int step = 0; step < 3000; ++step) {
        const int32_t size = model.Size();
        // Of eight equally likely draws, one resizes, one sets, one clears and one inverts;
        // include and exclude get two each, so that sets are often only partly filled.
        switch (random() % 8) {
            case 0: {
                const int32_t n = sizes[random() % std::size(sizes)];
                bitmap.SetSize(n);
                model.bits.resize(size_t(n), false);
                break;
            }
            case 1:
                bitmap.SetAll();
                model.bits.assign(size_t(size), true);
                break;
            case 2:
                bitmap.ClearAll();
                model.bits.assign(size_t(size), false);
                break;
            case 3:
                bitmap.InvertAll();
                model.bits.flip();
                break;
            case 4:
            case 5: {
                // Gives -2 to size + 67, numbers outside the size on both sides included. The
                // added 70 also keeps the divisor above zero when the size is 0.
                const int32_t r = int32_t(random() % uint32_t(size + 70)) - 2;
                bitmap.Include(r);
                if (r >= 1 && r <= size) model.bits[size_t(r - 1)] = true;
                break;
            }
            default: {
                const int32_t r = int32_t(random() % uint32_t(size + 70)) - 2;
                bitmap.Exclude(r);
                if (r >= 1 && r <= size) model.bits[size_t(r - 1)] = false;
                break;
            }
        }
        ExpectSame(bitmap, model, "step " + std::to_string(step));
        // The next step would start from a bitmap already known to be different and only bury the
        // first failure under others.
        if (HasFatalFailure()) return;
    }
}

// A small answer's set: a few records far apart, long empty runs between them, and bits
// past the size (left there by an inversion) that are not the set's.
TEST(RecordsBitmapListSet, FindsFewRecordsAcrossEmptyRunsAndStopsAtTheSize) {
    // Lengths that are multiples of 64 (1024 and 4160), lengths one past such a multiple (513,
    // 1025 and 4161), and 5000, which ends 8 records past one.
    for (int32_t size : {513, 1024, 1025, 4160, 4161, 5000}) {
        const std::vector<std::vector<int32_t>> picks = {
            {}, {1}, {size}, {512, 513}, {1, 1024, 1025, size}, {size - 64, size - 1}};
        for (const std::vector<int32_t>& pick : picks) {
            // The picks are written for all sizes, so some exceed the size or repeat. For 513 the
            // pick 1, 1024, 1025, 513 shrinks to 1 and 513. The result must be ascending, as
            // binary_search below relies on it.
            std::vector<int32_t> expected;
            for (int32_t r : pick)
                if (r >= 1 && r <= size &&
                    (expected.empty() || expected.back() < r))
                    expected.push_back(r);
            TRecordsBitmap bitmap;
            bitmap.SetSize(size);
            bitmap.InvertAll();
            for (int32_t r = 1; r <= size; ++r)
                if (!std::binary_search(expected.begin(), expected.end(), r)) bitmap.Exclude(r);
            // Room for one more than the size, so the listing can never stop for lack of space.
            std::vector<int32_t> listed(size_t(size) + 1);
            listed.resize(size_t(bitmap.ListSet(listed)));
            EXPECT_EQ(listed, expected) << "size " << size;
            // From just after each record on, the rest of them.
            for (size_t i = 0; i < expected.size(); ++i) {
                // The previous round cut the vector down to what it found, so full room has to be
                // restored.
                listed.assign(size_t(size) + 1, 0);
                listed.resize(size_t(bitmap.ListSetAfter(expected[i], listed)));
                EXPECT_EQ(listed, std::vector<int32_t>(expected.begin() + ptrdiff_t(i) + 1,
                                                       expected.end()))
                    << "size " << size << " after " << expected[i];
            }
        }
    }
}

TEST(RecordsBitmapAssign, TakesSizeAndRecords) {
    TRecordsBitmap source, target;
    source.SetSize(70);
    source.Include(1);
    source.Include(70);
    // A larger, full target shows whether old records outlive the assignment. Growing it back to
    // 5000 afterwards looks for them among the records that become covered again.
    target.SetSize(5000);
    target.SetAll();
    target.Assign(source);
    EXPECT_EQ(target.Size(), 70);
    EXPECT_EQ(target.CountSet(), 2);
    EXPECT_TRUE(target.IsSet(70));
    target.SetSize(5000);
    EXPECT_EQ(target.CountSet(), 2);

    TRecordsBitmap empty;
    // A source of size 0 must free the target's storage, not just clear it.
    target.Assign(empty);
    EXPECT_EQ(target.Size(), 0);
    EXPECT_EQ(target.Words(), nullptr);
}

class RecordsBitmapPoolTest : public ::testing::Test {
  protected:
    // Spares from an earlier test would change SpareCount and could be handed out in place of the
    // bitmap just released.
    void SetUp() override { RecordsBitmapPool().FreeSpares(); }
    void TearDown() override { RecordsBitmapPool().FreeSpares(); }
};

TEST_F(RecordsBitmapPoolTest, ReleasedBitmapComesBackClearedWithItsSize) {
    TRecordsBitmapRef bitmap = AllocRecordsBitmap();
    bitmap->SetSize(100);
    bitmap->SetAll();
    // Kept only to compare addresses; after the release the bitmap belongs to the pool.
    const TRecordsBitmap* address = bitmap.get();
    ReleaseRecordsBitmap(bitmap);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(RecordsBitmapPool().SpareCount(), 1u);

    TRecordsBitmapRef again = AllocRecordsBitmap();
    EXPECT_EQ(again.get(), address);
    EXPECT_EQ(again->Size(), 100);
    EXPECT_EQ(again->CountSet(), 0);
    EXPECT_EQ(RecordsBitmapPool().SpareCount(), 0u);
}

// A pooled bitmap sized anew, smaller or larger, holds no record: its users fill it with
// no clearing of their own.
TEST_F(RecordsBitmapPoolTest, ABitmapFromThePoolSizedAnewHoldsNoRecords) {
    const std::vector<std::vector<int32_t>> resizes = {
        {100, 40, 100}, {100, 5000}, {5000, 70}, {4161, 4161}, {33, 1, 65}};
    for (const std::vector<int32_t>& sizes : resizes) {
        // With no spares left, the bitmap released below is the only one in the pool, so the
        // second allocation has to return it.
        RecordsBitmapPool().FreeSpares();
        TRecordsBitmapRef bitmap = AllocRecordsBitmap();
        bitmap->SetSize(sizes[0]);
        // Every word in use set, past the size too, as an inversion leaves them.
        bitmap->InvertAll();
        ReleaseRecordsBitmap(bitmap);
        TRecordsBitmapRef again = AllocRecordsBitmap();
        // The first size is the one the bitmap had when it was given back, and the rest follow in
        // turn. For 100, 40, 100 the set must be empty before, during and after the shrink.
        for (int32_t size : sizes) {
            again->SetSize(size);
            EXPECT_EQ(again->CountSet(), 0) << "size " << size << " after " << sizes[0];
            int32_t position = 0, counter = 0;
            EXPECT_FALSE(again->SkipForward(position, 1, counter)) << "size " << size;
        }
    }
}

TEST_F(RecordsBitmapPoolTest, AFullPoolFreesWhatIsReleased) {
    std::vector<TRecordsBitmapRef> taken;
    // All 70 are held at once, so they are separate bitmaps and the pool is offered 6 more than
    // its 64.
    for (int i = 0; i < 70; ++i) taken.push_back(AllocRecordsBitmap());
    for (auto& bitmap : taken) ReleaseRecordsBitmap(bitmap);
    EXPECT_EQ(RecordsBitmapPool().SpareCount(), TRecordsBitmapStack::kCapacity);

    TRecordsBitmapRef empty;
    ReleaseRecordsBitmap(empty);
    EXPECT_EQ(RecordsBitmapPool().SpareCount(), TRecordsBitmapStack::kCapacity);
}

}  // namespace
}  // namespace ostrim
