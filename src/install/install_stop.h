#pragma once
// The service's stop as the installation sees it. A stop asked while a
// package is fetched, hashed or staged ends that work at once: nothing of it
// is in the model yet, and what it wrote is removed or swept. A placement,
// once begun, is finished or undone before the stop goes on, so that the
// model is never left half replaced.

// Called by the service's stop, from any thread; never undone.
void requestInstallStop();
// True once a stop was asked. Cheap enough for every progress callback.
bool installStopRequested();

// Marks the start of a placement: false, and nothing marked, when a stop
// was asked already (the placement must then not begin). Every true is
// followed by one endPlacement once the model is whole again, new or old.
bool beginPlacement();
void endPlacement();

// For the stop, after requestInstallStop: waits until no placement is in
// progress, at most `timeoutMs`. False when one still is. Placement is
// renames and directory flushes only, so the wait is short.
bool waitForPlacement(int timeoutMs);
