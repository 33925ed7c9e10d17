/* The GPU plugin boundary. Plain C on purpose: no C++ object, exception or standard
 * library type crosses it, so a plugin built by another compiler still loads.
 *
 * A plugin library exports `_plugin_create` (brenlow_plugin_create_fn). The program
 * hands it the host table and the command-line definition (an opaque handle the plugin
 * extends through the host table) and gets back a plugin object or an error text.
 * Objects are an opaque pointer plus a table of functions; texts a plugin hands out are
 * owned by the program and released with the table's free_string. Every plugin object
 * is released before its library is closed. */
#ifndef BRENLOW_PLUGIN_ABI_H
#define BRENLOW_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a table below changes shape. */
#define BRENLOW_PLUGIN_ABI_VERSION 1u

#define BRENLOW_PLUGIN_ENTRY_SYMBOL "_plugin_create"

/* Value checks a plugin's option may carry (the program's own set). */
enum brenlow_option_check {
  BRENLOW_CHECK_NONE = 0,
  BRENLOW_CHECK_MINING_ADDRESS = 1,
  BRENLOW_CHECK_U16 = 2,
  BRENLOW_CHECK_U32 = 3,
  BRENLOW_CHECK_NONCE_GEN = 4
};

/* One option description. Texts are borrowed for the call only; NULL means none. */
typedef struct brenlow_option_desc {
  const char* id;
  const char* long_name;  /* NULL: same as id */
  char short_name;        /* 0: none */
  const char* value_name; /* NULL: a flag */
  const char* default_value;
  int required;
  int check; /* enum brenlow_option_check */
  const char* help;
  const char* long_help;
} brenlow_option_desc;

typedef struct brenlow_cli_definition brenlow_cli_definition; /* the program's, opaque */
typedef struct brenlow_plugin_matches brenlow_plugin_matches; /* the program's, opaque */

/* Services of the program, valid while the plugin is loaded. */
typedef struct brenlow_plugin_host {
  uint32_t abi_version;
  /* The definition as a list: its number of options, and option `index` copied into *out
   * (texts borrowed until the next add_option); 0 on success, -1 when out of range. */
  size_t (*option_count)(const brenlow_cli_definition* definition);
  int (*option_at)(const brenlow_cli_definition* definition, size_t index, brenlow_option_desc* out);
  /* Appends an option; 0 on success, -1 when the id or a name is taken or invalid. */
  int (*add_option)(brenlow_cli_definition* definition, const brenlow_option_desc* option);
  /* The value given for option `id` (or its default), NULL when none; borrowed until
   * process_option returns. */
  const char* (*match_value)(const brenlow_plugin_matches* matches, const char* id);
  /* 1 when option `id` was given on the command line, else 0. */
  int (*match_present)(const brenlow_plugin_matches* matches, const char* id);
} brenlow_plugin_host;

typedef struct brenlow_gpu_worker_vtable {
  void (*release)(void* self);
  char* (*id)(void* self); /* owned */
  void (*load_block_constants)(void* self, const uint8_t hash_header[72], const uint64_t target[4]);
  /* nonces is NULL (count 0) when the device builds its nonces from mask and fixed bits. */
  void (*calculate_hash)(void* self, const uint64_t* nonces, size_t count, uint64_t nonce_mask,
                         uint64_t nonce_fixed, uint64_t timestamp);
  /* 0 on success; else -1 and *error set to an owned text. */
  int (*sync)(void* self, char** error);
  uint64_t (*processed_nonces)(void* self);
  int (*copy_output_to)(void* self, uint64_t* output, size_t length, char** error);
  void (*free_string)(char* text);
} brenlow_gpu_worker_vtable;

typedef struct brenlow_gpu_worker {
  void* self;
  const brenlow_gpu_worker_vtable* vtable;
} brenlow_gpu_worker;

typedef struct brenlow_worker_spec_vtable {
  void (*release)(void* self);
  void (*reserved)(void* self); /* never called by the program */
  char* (*id)(void* self);      /* owned */
  /* Called once, by the thread that will drive the device; self NULL on failure. */
  brenlow_gpu_worker (*build)(void* self);
  void (*free_string)(char* text);
} brenlow_worker_spec_vtable;

typedef struct brenlow_worker_spec {
  void* self;
  const brenlow_worker_spec_vtable* vtable;
} brenlow_worker_spec;

/* Receives the specs of get_worker_specs one at a time, in order; takes ownership. */
typedef void (*brenlow_spec_sink)(void* context, brenlow_worker_spec worker_spec);

typedef struct brenlow_plugin_vtable {
  void (*release)(void* self);
  void (*reserved)(void* self); /* never called by the program */
  const char* (*name)(void* self); /* borrowed, lives as long as the plugin */
  int (*enabled)(void* self);
  void (*get_worker_specs)(void* self, void* context, brenlow_spec_sink sink);
  /* 0 and *worker_count on success; else -1 and *error set to an owned text. */
  int (*process_option)(void* self, const brenlow_plugin_matches* matches, uint64_t* worker_count,
                        char** error);
  void (*free_string)(char* text);
} brenlow_plugin_vtable;

typedef struct brenlow_plugin {
  void* self;
  const brenlow_plugin_vtable* vtable;
} brenlow_plugin;

typedef struct brenlow_plugin_create_result {
  uint32_t abi_version;        /* the plugin's BRENLOW_PLUGIN_ABI_VERSION */
  brenlow_plugin plugin;       /* self NULL when creation failed */
  char* error;                 /* owned; set when creation failed */
  void (*free_string)(char* text);
} brenlow_plugin_create_result;

/* The definition handed in is the one the program keeps using afterwards, with whatever
 * options the plugin added, in every outcome. */
typedef void (*brenlow_plugin_create_fn)(const brenlow_plugin_host* host, brenlow_cli_definition* definition,
                                         brenlow_plugin_create_result* result);

#ifdef __cplusplus
}
#endif

#endif /* BRENLOW_PLUGIN_ABI_H */
