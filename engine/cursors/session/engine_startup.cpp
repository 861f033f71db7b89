#include "engine_startup.h"

#include <atomic>
#include <mutex>

#include "collation.h"
#include "engine_error.h"
#include "exp_token.h"
#include "file_list.h"
#include "records_bitmap.h"

namespace ostrim {
namespace {

// Starting and stopping run on the program's main thread; the lock only keeps a stray
// second caller from building a second set of globals.
std::mutex startStopLock;
std::atomic<bool> engineStarted{false};
// The engine owns the default session; the current one is only named. Sessions of other
// threads (the server's) go while the main thread reads or sets it, hence atomics.
std::unique_ptr<TDataSession> defaultSession;
std::atomic<TDataSession*> defaultSessionRef{nullptr};
std::atomic<TDataSession*> currentSession{nullptr};

}  // namespace

// The shared objects, in their order: the pool of expression nodes, the pool of record
// bitmaps, the cache of character order maps, the file registry. Each is made at its first
// use, so that the storage layer works on its own as well; what matters is that none of
// them carries anything from one run of the engine into the next.
void InitEngineGlobals() {}

// Emptied in the opposite order, file registry first. Nothing a stopped engine handed out
// is freed under its holder: a file a handler still has open stays with that handler until
// it closes it, and the pools keep only their spares. The collators stay: they are never
// changed once built and are handed out by reference.
void DoneEngineGlobals() noexcept {
    EngineFileList().FreeAll();
    LanguageCharMapsList().Clear();
    RecordsBitmapPool().FreeSpares();
    ExpTokenPool().FreeSpares();
}

void StartEngine() {
    std::lock_guard<std::mutex> guard(startStopLock);
    if (engineStarted.load(std::memory_order_acquire)) return;
    InitEngineGlobals();
    try {
        defaultSession = std::make_unique<TDataSession>(false);
    } catch (...) {
        DoneEngineGlobals();
        throw;
    }
    defaultSessionRef.store(defaultSession.get(), std::memory_order_release);
    currentSession.store(defaultSession.get(), std::memory_order_release);
    engineStarted.store(true, std::memory_order_release);
}

void StopEngine() {
    std::lock_guard<std::mutex> guard(startStopLock);
    if (!engineStarted.load(std::memory_order_acquire)) return;
    // The default session the engine made goes, whichever session is current: freeing
    // the current one instead would leak the default and leave its owner a freed session.
    std::unique_ptr<TDataSession> session = std::move(defaultSession);
    defaultSessionRef.store(nullptr, std::memory_order_release);
    currentSession.store(nullptr, std::memory_order_release);
    session.reset();
    DoneEngineGlobals();
    engineStarted.store(false, std::memory_order_release);
}

bool EngineStarted() noexcept {
    return engineStarted.load(std::memory_order_acquire);
}

TDataSession* GetCurrentSession() {
    if (!engineStarted.load(std::memory_order_acquire)) RaiseEngineError(OSTRIM_NOTINITIALIZED);
    return currentSession.load(std::memory_order_acquire);
}

void SetCurrentSession(TDataSession* session) noexcept {
    currentSession.store(session, std::memory_order_release);
}

std::unique_ptr<TDataSession> CreateDataSession(bool objectLists) {
    return std::make_unique<TDataSession>(objectLists);
}

void FreeDataSession(std::unique_ptr<TDataSession> session) noexcept {
    session.reset();
}

void ForgetCurrentSession(const TDataSession* session) noexcept {
    TDataSession* fallback = defaultSessionRef.load(std::memory_order_acquire);
    if (fallback == session) fallback = nullptr;
    TDataSession* expected = const_cast<TDataSession*>(session);
    currentSession.compare_exchange_strong(expected, fallback, std::memory_order_acq_rel);
}

}  // namespace ostrim
