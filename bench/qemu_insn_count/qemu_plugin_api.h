/* The part of qemu's TCG plugin interface that insn_count.c calls, declared here because Debian ships no
 * qemu-plugin.h. Written from qemu's public "TCG Plugins" documentation for the interface of qemu 7.2 (Debian 12),
 * plugin interface version 1. The functions are resolved from the qemu-<arch> program that loads the plugin. */
#ifndef ORMELIN_QEMU_PLUGIN_API_H
#define ORMELIN_QEMU_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#define QEMU_PLUGIN_EXPORT __attribute__((visibility("default")))

/* qemu checks this number against the interface versions it accepts before it calls qemu_plugin_install. */
#define ORMELIN_QEMU_PLUGIN_VERSION 1

typedef uint64_t qemu_plugin_id_t;

/* Only the leading member is declared: this plugin reads nothing else, and the rest of the record changed between
 * qemu releases. Never copied or indexed, only read through the pointer qemu passes. */
typedef struct qemu_info_t {
  const char *target_name;
} qemu_info_t;

struct qemu_plugin_tb;
struct qemu_plugin_insn;

enum qemu_plugin_cb_flags {
  QEMU_PLUGIN_CB_NO_REGS,
  QEMU_PLUGIN_CB_R_REGS,
  QEMU_PLUGIN_CB_RW_REGS,
};

typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);

size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
/* The guest symbol holding the instruction, or NULL (a stripped program, a library without symbols). */
const char *qemu_plugin_insn_symbol(const struct qemu_plugin_insn *insn);
/* Where the instruction's bytes are in qemu's own address space (user mode: the guest page's host mapping). */
void *qemu_plugin_insn_haddr(const struct qemu_plugin_insn *insn);

#endif
