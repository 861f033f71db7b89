// Starting and stopping the engine, and the current session through which the dataset
// components reach it.
#pragma once

#include <memory>

#include "data_session.h"

namespace ostrim {

// Starts the engine once per process: makes the shared objects every session uses and
// the default session, which becomes current. Later calls do nothing.
void StartEngine();
// Frees the default session and the shared objects; nothing when not started. Sessions
// made by CreateDataSession live on until their owners free them.
void StopEngine();
bool EngineStarted() noexcept;

// The current session (none after SetCurrentSession(nullptr)); raises 10758 when the
// engine is not started.
TDataSession* GetCurrentSession();
// Replaces the current session; the previous one is neither freed nor told.
void SetCurrentSession(TDataSession* session) noexcept;

// A session besides the default one; it does not become current.
std::unique_ptr<TDataSession> CreateDataSession(bool objectLists);
// Frees a session when one is given. A session freed while current leaves the default
// session current (none when the engine is stopped).
void FreeDataSession(std::unique_ptr<TDataSession> session) noexcept;

// The shared objects of a started engine, made and freed in a fixed order.
void InitEngineGlobals();
void DoneEngineGlobals() noexcept;

// Called by a session as it goes, so that the current session never names a freed one.
void ForgetCurrentSession(const TDataSession* session) noexcept;

}  // namespace ostrim
