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
