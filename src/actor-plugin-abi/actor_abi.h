/* The interface between an actor host and this plug-in, for hosts written in C or C++.
 *
 * The host loads the library, checks kestrix_actor_abi_magic() and kestrix_actor_abi_version(),
 * starts the plug-in, makes one factory per actor configuration and runs actors from it. Every
 * record below has C layout on x86-64 Linux; the field order, widths and offsets are the interface.
 *
 * Buffers: whoever receives an OwnedBuf by value owns it and releases it once, by calling its own
 * `free` with its three fields. A buffer whose `cap` is 0 is empty; its bytes are not read. Empty
 * buffers made by the plug-in are {data 1, len 0, cap 0, a free that does nothing}.
 *
 * Asynchronous host slots take a completion function and a user pointer; the host calls the
 * completion exactly once, from any thread, possibly before the slot call has returned. Status 0 is
 * success with the result bytes; any other status is a failure whose buffer holds UTF-8 text.
 */
#ifndef VELKOR_ACTOR_ABI_H
#define VELKOR_ACTOR_ABI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*KestrixFreeFn)(uint8_t* data, size_t len, size_t cap);

typedef struct OwnedBuf {
  uint8_t* data;
  size_t len;
  size_t cap;
  KestrixFreeFn free;
} OwnedBuf;

typedef struct SendResult {
  int32_t status;
  OwnedBuf buf;
} SendResult;

typedef void (*KestrixCompleteFn)(void* user, SendResult result);

/* The completion of `next_event` carries one host event:
 *   offset 0, 4 bytes: the kind, unsigned little-endian;
 *   offset 4, 8 bytes: the reply id, unsigned little-endian, which replies to the event name;
 *   offset 12: the payload, possibly empty.
 * A failed completion, or one shorter than the head, tells the plug-in that no more events come.
 * Kinds 0, 1, 8 and 9 are below; 2, 3, 7 and 10 are answered with an empty success, 5 and 6 with the
 * error "event not supported by velkor actor"; 4 and every kind from 11 up get no reply at all.
 * An action's payload is [name length n, 4 bytes unsigned little-endian][n bytes UTF-8 name]
 * [the arguments: one CBOR array, possibly absent]. An HTTP request's payload is one CBOR map. */
#define KESTRIX_EVENT_HEAD_SIZE 12
#define KESTRIX_EVENT_ACTION 0u
#define KESTRIX_EVENT_HTTP 1u
#define KESTRIX_EVENT_SLEEP 8u
#define KESTRIX_EVENT_DESTROY 9u

/* The arguments the plug-in passes to `worker_started`, once per run, once its worker exists. */
#define KESTRIX_WORKER_STARTED_A 1u
#define KESTRIX_WORKER_STARTED_B 1u
#define KESTRIX_WORKER_STARTED_C 0u

/* The status of a run's completion. */
#define KESTRIX_RUN_ENDED 0
#define KESTRIX_RUN_SETUP_FAILED 2
#define KESTRIX_RUN_ABORTED 3

#define KESTRIX_UNUSED_SLOTS 29

typedef struct ActorHostApi {
  void* opaque;
  void* ctx;
  void (*retain)(void* ctx);
  void (*release)(void* ctx);
  void (*sql_exec)(void* ctx, KestrixCompleteFn complete, void* user, OwnedBuf sql);
  void (*sql_query)(void* ctx, KestrixCompleteFn complete, void* user, OwnedBuf sql, OwnedBuf params);
  void (*sql_run)(void* ctx, KestrixCompleteFn complete, void* user, OwnedBuf sql, OwnedBuf params);
  bool (*migration_gate)(void* ctx);
  void* unused[KESTRIX_UNUSED_SLOTS];
  void (*next_event)(void* ctx, KestrixCompleteFn complete, void* user);
  void (*reply_result)(void* ctx, uint64_t reply_id, OwnedBuf payload);
  void (*reply_error)(void* ctx, uint64_t reply_id, OwnedBuf text);
  void (*worker_started)(void* ctx, uint64_t a, uint64_t b, uint64_t c);
  void (*broadcast)(void* ctx, OwnedBuf name, OwnedBuf payload);
  void (*log)(void* ctx, uint32_t level, const uint8_t* text, size_t len);
} ActorHostApi;

typedef struct VelkorPlugin VelkorPlugin;
typedef struct VelkorFactory VelkorFactory;
typedef struct VelkorInstance VelkorInstance;

/* 0x4B53584142490001: "KSXABI", 0x00, 0x01. */
uint64_t kestrix_actor_abi_magic(void);
/* 13. */
uint64_t kestrix_actor_abi_version(void);

/* Null on failure, with the reason in *error when error is not null. */
VelkorPlugin* kestrix_actor_plugin_init(OwnedBuf* error);
/* Stops every run and waits for the plug-in's threads. Null does nothing. */
void kestrix_actor_plugin_shutdown(VelkorPlugin* plugin);

/* config: the actor configuration document (JSON; blank means every default); sidecar: the sidecar
 * program path. Null on failure, with the reason in *error when error is not null. */
VelkorFactory* kestrix_actor_factory_new(VelkorPlugin* plugin, const uint8_t* config, size_t config_len,
                                         const uint8_t* sidecar, size_t sidecar_len, OwnedBuf* error);
void kestrix_actor_factory_free(VelkorFactory* factory);

/* Starts one actor. The table is copied during the call. `complete` is called exactly once when the
 * run ends, with an empty buffer: KESTRIX_RUN_ENDED for a normal end, KESTRIX_RUN_ABORTED for an
 * aborted or failed run, KESTRIX_RUN_SETUP_FAILED when the run could not be set up. */
VelkorInstance* kestrix_actor_run(VelkorFactory* factory, const ActorHostApi* api, KestrixCompleteFn complete,
                                  void* user);
/* Asks the run to stop: no further event is asked for; the worker finishes its job and ends. */
void kestrix_actor_cancel(VelkorInstance* instance);
/* Cancels the run and ends it at once: once this returns, the run task calls no slot of the host
 * any more (its hold on the context is released before the return), and the completion has been
 * called (KESTRIX_RUN_ABORTED unless the run had ended before). The worker still ends by itself. */
void kestrix_actor_grace_deadline(VelkorInstance* instance);
void kestrix_actor_instance_free(VelkorInstance* instance);

#ifdef __cplusplus
}

static_assert(sizeof(OwnedBuf) == 32 && offsetof(OwnedBuf, len) == 8 && offsetof(OwnedBuf, cap) == 16 &&
              offsetof(OwnedBuf, free) == 24);
static_assert(sizeof(SendResult) == 40 && offsetof(SendResult, buf) == 8);
static_assert(sizeof(ActorHostApi) == 344);  // 43 slots of 8 bytes
static_assert(offsetof(ActorHostApi, ctx) == 0x008 && offsetof(ActorHostApi, retain) == 0x010 &&
              offsetof(ActorHostApi, release) == 0x018 && offsetof(ActorHostApi, sql_exec) == 0x020 &&
              offsetof(ActorHostApi, sql_query) == 0x028 && offsetof(ActorHostApi, sql_run) == 0x030 &&
              offsetof(ActorHostApi, migration_gate) == 0x038 && offsetof(ActorHostApi, unused) == 0x040 &&
              offsetof(ActorHostApi, next_event) == 0x128 && offsetof(ActorHostApi, reply_result) == 0x130 &&
              offsetof(ActorHostApi, reply_error) == 0x138 && offsetof(ActorHostApi, worker_started) == 0x140 &&
              offsetof(ActorHostApi, broadcast) == 0x148 && offsetof(ActorHostApi, log) == 0x150);
#else
_Static_assert(sizeof(OwnedBuf) == 32, "OwnedBuf is four words");
_Static_assert(sizeof(SendResult) == 40, "SendResult is 40 bytes");
_Static_assert(sizeof(ActorHostApi) == 43 * 8, "ActorHostApi is 43 words");
#endif

#endif
