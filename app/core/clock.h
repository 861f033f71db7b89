// The time and the random numbers the program's logic uses, as ports: a fixed clock and a
// seeded generator make dates in files and new record IDs repeatable in tests.
//
// Thread contract: externally synchronised (main thread).
#pragma once

#include <QDateTime>
#include <QRandomGenerator>
#include <cstdint>

namespace noteweald {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual QDateTime Now() const = 0;
};

class TSystemClock final : public Clock {
  public:
    QDateTime Now() const override { return QDateTime::currentDateTime(); }
};

class TFixedClock final : public Clock {
  public:
    explicit TFixedClock(QDateTime now) : now_(std::move(now)) {}
    QDateTime Now() const override { return now_; }
    void Set(QDateTime now) { now_ = std::move(now); }

  private:
    QDateTime now_;
};

class Random {
  public:
    // Seeded from the system when no seed is given.
    Random() : generator_(QRandomGenerator::securelySeeded()) {}
    explicit Random(uint32_t seed) : generator_(seed) {}
    // A number from low to high, both included.
    int32_t Between(int32_t low, int32_t high) {
        return int32_t(generator_.bounded(qint64(low), qint64(high) + 1));
    }

  private:
    QRandomGenerator generator_;
};

}  // namespace noteweald
