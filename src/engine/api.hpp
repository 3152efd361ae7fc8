// The engine's public surface for code outside it (the Python binding above all): the engine
// front (engine.hpp), its guard and the operations that need the guard's lock order
// (guarded_engine.hpp), and the few value types and free functions of the engine's parts that
// callers hand across by value. Callers include this one header and nothing below the engine,
// so a part can move inside the engine without touching them; what is listed here is what
// callers may rely on.
#pragma once

#include "engine/chunk_boundary.hpp"   // find_chunk_boundary, quote_escaped
#include "engine/engine.hpp"           // Engine, PackWrite, results, SalienceMode
#include "engine/guarded_engine.hpp"   // GuardedEngine, read_pack_confirmed, maintenance tasks
#include "engine/key_checks.hpp"       // keys and queries refused before anything is touched
#include "engine/metrics.hpp"          // render_metrics_text
#include "engine/paged_kv.hpp"         // flat <-> paged KV conversions
#include "lifecycle/checkpoint.hpp"    // CheckpointRepository, CheckpointInfo
#include "lifecycle/maintenance.hpp"   // MaintenanceWorker, its config and stats
#include "lifecycle/schedule.hpp"      // ScheduleEntry, Unix instants
#include "lifecycle/snapshot.hpp"      // SnapshotManifest
#include "retrieval/key_view.hpp"      // ENCODING_* layout constants of an encoded key
#include "retrieval/refinement.hpp"    // refinement strategies by name
