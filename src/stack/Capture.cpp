// Raw stack capture. Runs on logging threads, so it does no symbol work,
// no allocation and takes no lock of ours.
//
// On x86-64 the walk follows the same call-frame information (.eh_frame)
// as the system unwinder, but keeps, per code address, the one rule that
// matters there (where the frame's CFA is, where the return address and
// the caller's rbp were saved) in a fixed lock-free table. A warm capture
// is then a few loads per frame. Any address whose rule this walker does
// not model (CFA expressions, signal frames, rbp kept in another register)
// hands the whole capture to _Unwind_Backtrace, which handles everything.
// Frame pointers are never trusted on their own: rbp is read only where
// the call-frame information says it was saved or defines the CFA.
//
// A cached rule for code that can be unloaded (anything dlopen loaded)
// lives only as long as the set of loaded objects it was computed under: a
// capture that meets such code reads the loader's load and unload counters
// (one dl_iterate_phdr step, under the loader's lock) and such rules are
// emptied from the table when the counters moved, so a library mapped
// where an unloaded one was never gets the old one's rules. Code loaded at
// program start is never unloaded: its rules need no such check, so a
// capture through it alone takes no lock at all.
// Every stack read is checked against the calling thread's stack bounds
// (asked of pthread_getattr_np once per thread); a frame that would read
// outside them ends the walk.

#include <link.h>
#include <pthread.h>
#include <unwind.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "stack/Stack.h"

#if defined(__x86_64__) && defined(__linux__)
#define ORVIK_FAST_UNWIND 1
extern "C" {
// Exported by the unwinder (libgcc_s / libgcc_eh); finds the FDE that covers
// `pc` through the loader's lock-free object lookup.
struct dwarf_eh_bases {
  void* tbase;
  void* dbase;
  void* func;
};
const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);
}
#endif

namespace orvik::detail {
namespace {

struct CaptureState {
  std::uintptr_t* pcs;
  int max;
  int skip;
  int count;
};

_Unwind_Reason_Code captureFrame(_Unwind_Context* ctx, void* arg) {
  auto* st = static_cast<CaptureState*>(arg);
  int beforeInsn = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (st->skip > 0) {
    --st->skip;
    return _URC_NO_REASON;
  }
  // A signal frame's IP is the interrupted instruction itself, not a return
  // address; store it one past so that every entry can be resolved as
  // "return address - 1".
  if (beforeInsn != 0) ++ip;
  st->pcs[st->count++] = ip;
  return st->count >= st->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

[[gnu::noinline]] int captureWithUnwinder(std::uintptr_t* pcs, int max, int skip) {
  CaptureState st{pcs, max, skip, 0};
  _Unwind_Backtrace(&captureFrame, &st);
  return st.count;
}

int readLoadCounts(dl_phdr_info* info, std::size_t size, void* data) {
  auto* gen = static_cast<std::uint64_t*>(data);
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    // Each load moves adds and each unload moves subs, so their sum grows
    // at every change of the set.
    *gen = static_cast<std::uint64_t>(info->dlpi_adds + info->dlpi_subs);
  }
  return 1;  // the counters are the same in every entry: stop at the first
}

#ifdef ORVIK_FAST_UNWIND

// One code address's unwind rule, packed into 64 bits so that a table slot
// can be read with plain atomic loads.
//   bits 0-1   kind: Unknown (not modelled), Step, Last (no caller)
//   bit  2     the CFA is rbp + offset (else rsp + offset)
//   bit  3     the caller's rbp is saved at CFA + bpOffset (else unchanged)
//   bit  4     the address lies in an object that is never unloaded
//   bits 16-31 bpOffset (signed)
//   bits 32-63 cfaOffset (signed)
// The return address is always at CFA - 8 for a Step rule: other places are
// reported as Unknown.
enum : std::uint64_t { Unknown = 0, Step = 1, Last = 2 };

struct Rule {
  std::uint64_t kind = Unknown;
  bool cfaOnBp = false;
  bool bpSaved = false;
  bool permanent = false;
  std::int64_t bpOffset = 0;
  std::int64_t cfaOffset = 0;

  std::uint64_t pack() const {
    return kind | (cfaOnBp ? 4u : 0u) | (bpSaved ? 8u : 0u) | (permanent ? 16u : 0u) |
           (static_cast<std::uint64_t>(static_cast<std::uint16_t>(bpOffset)) << 16) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cfaOffset)) << 32);
  }
  static Rule unpack(std::uint64_t v) {
    Rule r;
    r.kind = v & 3u;
    r.cfaOnBp = (v & 4u) != 0;
    r.bpSaved = (v & 8u) != 0;
    r.permanent = (v & 16u) != 0;
    r.bpOffset = static_cast<std::int16_t>(static_cast<std::uint16_t>(v >> 16));
    r.cfaOffset = static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32));
    return r;
  }
};

// --- Reading call-frame information -----------------------------------

struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  bool ok = true;

  std::uint8_t u8() {
    if (p >= end) return fail();
    return *p++;
  }
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = u8();
      if (!ok) return 0;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return fail();
  }
  std::int64_t sleb() {
    std::uint64_t v = 0;
    int shift = 0;
    std::uint8_t b = 0;
    do {
      b = u8();
      if (!ok || shift >= 64) return static_cast<std::int64_t>(fail());
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
    } while ((b & 0x80) != 0);
    if (shift < 64 && (b & 0x40) != 0) v |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(v);
  }
  template <typename T>
  T fixed() {
    T v{};
    if (end - p < static_cast<std::ptrdiff_t>(sizeof(T))) return static_cast<T>(fail());
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
  }
  // A pointer in the eh_frame encoding `enc`: absolute or pc-relative only.
  std::uintptr_t pointer(std::uint8_t enc) {
    if (enc == 0xff) return 0;  // DW_EH_PE_omit
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::uint64_t v = 0;
    switch (enc & 0x0f) {
      case 0x00:
        v = fixed<std::uint64_t>();
        break;
      case 0x01:
        v = uleb();
        break;
      case 0x02:
        v = fixed<std::uint16_t>();
        break;
      case 0x03:
        v = fixed<std::uint32_t>();
        break;
      case 0x04:
        v = fixed<std::uint64_t>();
        break;
      case 0x09:
        v = static_cast<std::uint64_t>(sleb());
        break;
      case 0x0a:
        v = static_cast<std::uint64_t>(fixed<std::int16_t>());
        break;
      case 0x0b:
        v = static_cast<std::uint64_t>(fixed<std::int32_t>());
        break;
      case 0x0c:
        v = fixed<std::uint64_t>();
        break;
      default:
        return fail();
    }
    switch (enc & 0x70) {
      case 0x00:
        break;
      case 0x10:
        v += at;
        break;
      default:
        return fail();
    }
    if ((enc & 0x80) != 0) return fail();  // indirect
    return static_cast<std::uintptr_t>(v);
  }
  std::uint8_t fail() {
    ok = false;
    p = end;
    return 0;
  }
};

constexpr std::uint64_t regBp = 6, regSp = 7, regRA = 16;

// The state of the registers this walker follows while interpreting CFA
// instructions.
struct RowState {
  std::uint64_t cfaReg = regSp;
  std::int64_t cfaOffset = 8;
  enum RegRule { Same, Offset, Undefined, Other } bp = Same, ra = Same;
  std::int64_t bpOffset = 0, raOffset = 0;
};

struct Cie {
  std::uint64_t codeAlign = 1;
  std::int64_t dataAlign = 1;
  std::uint64_t raReg = regRA;
  std::uint8_t fdeEncoding = 0;
  bool augmented = false;  // 'z': augmentation data lengths are present
  const std::uint8_t* insns = nullptr;
  const std::uint8_t* end = nullptr;
};

// Length-prefixed record at `p`: sets [body, end). False for the 64-bit
// form and for terminators.
bool record(const std::uint8_t* p, const std::uint8_t*& body, const std::uint8_t*& end) {
  std::uint32_t len = 0;
  std::memcpy(&len, p, 4);
  if (len == 0 || len == 0xffffffffu) return false;
  body = p + 4;
  end = body + len;
  return true;
}

bool parseCie(const std::uint8_t* at, Cie& cie) {
  const std::uint8_t* body = nullptr;
  const std::uint8_t* end = nullptr;
  if (!record(at, body, end)) return false;
  Reader r{body, end};
  if (r.fixed<std::uint32_t>() != 0) return false;  // not a CIE
  const std::uint8_t version = r.u8();
  const char* aug = reinterpret_cast<const char*>(r.p);
  while (r.ok && r.u8() != 0) {
  }
  cie.codeAlign = r.uleb();
  cie.dataAlign = r.sleb();
  cie.raReg = version == 1 ? r.u8() : r.uleb();
  if (aug[0] == 'z') {
    cie.augmented = true;
    const std::uint64_t augLen = r.uleb();
    const std::uint8_t* augEnd = r.p + augLen;
    for (const char* a = aug + 1; *a != '\0' && r.ok; ++a) {
      switch (*a) {
        case 'R':
          cie.fdeEncoding = r.u8();
          break;
        case 'L':
          r.u8();
          break;
        case 'P': {
          const std::uint8_t enc = r.u8();
          Reader skip{r.p, augEnd};
          // The personality pointer is only skipped; its application may
          // be anything, so read it as a plain value of its size.
          skip.pointer(static_cast<std::uint8_t>(enc & 0x0f));
          if (!skip.ok) return false;
          r.p = skip.p;
          break;
        }
        case 'S':
          return false;  // signal frame: the system unwinder's job
        default:
          return false;
      }
    }
    if (!r.ok || augEnd > end) return false;
    r.p = augEnd;
  } else if (aug[0] != '\0') {
    return false;
  }
  cie.insns = r.p;
  cie.end = end;
  return r.ok && cie.raReg == regRA;
}

// Runs CFA instructions [p, end) from `row` up to the row that covers
// `target`; `loc` is the address the instructions start at. False when an
// instruction touches what this walker does not model.
bool runInsns(const std::uint8_t* p, const std::uint8_t* end, const Cie& cie, std::uintptr_t loc,
              std::uintptr_t target, const RowState& initial, RowState& row) {
  Reader r{p, end};
  RowState saved[8];
  int depth = 0;
  auto setRule = [&](std::uint64_t reg, RowState::RegRule rule, std::int64_t off) {
    if (reg == regBp) {
      row.bp = rule;
      row.bpOffset = off;
    } else if (reg == cie.raReg) {
      row.ra = rule;
      row.raOffset = off;
    }
  };
  auto restoreReg = [&](std::uint64_t reg) {
    if (reg == regBp) {
      row.bp = initial.bp;
      row.bpOffset = initial.bpOffset;
    } else if (reg == cie.raReg) {
      row.ra = initial.ra;
      row.raOffset = initial.raOffset;
    }
  };
  while (r.ok && r.p < r.end) {
    const std::uint8_t op = r.u8();
    const std::uint8_t high = op & 0xc0;
    const std::uint8_t low = op & 0x3f;
    std::uint64_t advance = 0;
    if (high == 0x40) {
      advance = low * cie.codeAlign;
    } else if (high == 0x80) {
      setRule(low, RowState::Offset, static_cast<std::int64_t>(r.uleb()) * cie.dataAlign);
      continue;
    } else if (high == 0xc0) {
      restoreReg(low);
      continue;
    } else {
      switch (op) {
        case 0x00:
          continue;   // nop
        case 0x01: {  // set_loc
          const std::uintptr_t next = r.pointer(cie.fdeEncoding);
          if (next > target) return r.ok;
          loc = next;
          continue;
        }
        case 0x02:
          advance = r.u8() * cie.codeAlign;
          break;
        case 0x03:
          advance = r.fixed<std::uint16_t>() * cie.codeAlign;
          break;
        case 0x04:
          advance = r.fixed<std::uint32_t>() * cie.codeAlign;
          break;
        case 0x05: {  // offset_extended
          const std::uint64_t reg = r.uleb();
          setRule(reg, RowState::Offset, static_cast<std::int64_t>(r.uleb()) * cie.dataAlign);
          continue;
        }
        case 0x06:
          restoreReg(r.uleb());
          continue;
        case 0x07:
          setRule(r.uleb(), RowState::Undefined, 0);
          continue;
        case 0x08:
          setRule(r.uleb(), RowState::Same, 0);
          continue;
        case 0x09: {  // register: the value lives in another register
          const std::uint64_t reg = r.uleb();
          r.uleb();
          setRule(reg, RowState::Other, 0);
          continue;
        }
        case 0x0a:
          if (depth == 8) return false;
          saved[depth++] = row;
          continue;
        case 0x0b: {
          // The remembered state includes the CFA rule: compilers emit
          // "remember; def_cfa_offset 8; ret; restore" around mid-function
          // returns.
          if (depth == 0) return false;
          row = saved[--depth];
          continue;
        }
        case 0x0c:
          row.cfaReg = r.uleb();
          row.cfaOffset = static_cast<std::int64_t>(r.uleb());
          continue;
        case 0x0d:
          row.cfaReg = r.uleb();
          continue;
        case 0x0e:
          row.cfaOffset = static_cast<std::int64_t>(r.uleb());
          continue;
        case 0x0f:
          return false;  // def_cfa_expression
        case 0x10:       // expression
        case 0x16: {     // val_expression
          const std::uint64_t reg = r.uleb();
          const std::uint64_t len = r.uleb();
          if (len > static_cast<std::uint64_t>(r.end - r.p)) return false;
          r.p += len;
          setRule(reg, RowState::Other, 0);
          continue;
        }
        case 0x11: {  // offset_extended_sf
          const std::uint64_t reg = r.uleb();
          setRule(reg, RowState::Offset, r.sleb() * cie.dataAlign);
          continue;
        }
        case 0x12:
          row.cfaReg = r.uleb();
          row.cfaOffset = r.sleb() * cie.dataAlign;
          continue;
        case 0x13:
          row.cfaOffset = r.sleb() * cie.dataAlign;
          continue;
        case 0x14:  // val_offset
        case 0x15: {
          const std::uint64_t reg = r.uleb();
          if (op == 0x14) {
            r.uleb();
          } else {
            r.sleb();
          }
          setRule(reg, RowState::Other, 0);
          continue;
        }
        case 0x2e:
          r.uleb();
          continue;   // GNU_args_size
        case 0x2f: {  // GNU_negative_offset_extended
          const std::uint64_t reg = r.uleb();
          setRule(reg, RowState::Offset, -static_cast<std::int64_t>(r.uleb()) * cie.dataAlign);
          continue;
        }
        default:
          return false;
      }
    }
    if (loc + advance > target) return r.ok;
    loc += advance;
  }
  return r.ok;
}

// --- Objects that are never unloaded --------------------------------

// The executable and the closure of its DT_NEEDED entries are loaded at
// program start, and the loader unloads only what dlopen loaded, so rules
// for their code never go stale and need no look at the load counters.
// Their executable segments, found once; any object not found here (one
// that dlopen loaded, one named by path or preloaded) counts as unloadable.
struct PermanentCode {
  static constexpr int maxRanges = 64;
  int count = 0;
  std::uintptr_t lo[maxRanges]{};
  std::uintptr_t hi[maxRanges]{};
};

struct LoadedObject {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> code;
  std::string soname;
  std::vector<std::string> needed;
};

// The texts of DT_SONAME and DT_NEEDED. The loader relocates DT_STRTAB in
// place where the dynamic section is writable; where it is not (the vDSO),
// it is still an offset from the load bias.
void readDynamic(const dl_phdr_info* info, LoadedObject& obj) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    std::uintptr_t strtab = 0;
    for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
    }
    if (strtab == 0) return;
    if (strtab < info->dlpi_addr) strtab += info->dlpi_addr;
    for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
      const char* text = reinterpret_cast<const char*>(strtab + d->d_un.d_val);
      if (d->d_tag == DT_SONAME) obj.soname = text;
      if (d->d_tag == DT_NEEDED) obj.needed.emplace_back(text);
    }
    return;
  }
}

int listLoaded(dl_phdr_info* info, std::size_t, void* data) {
  auto* all = static_cast<std::vector<LoadedObject>*>(data);
  LoadedObject obj;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
      obj.code.emplace_back(lo, lo + ph.p_memsz);
    }
  }
  readDynamic(info, obj);
  all->push_back(std::move(obj));
  return 0;
}

PermanentCode findPermanentCode() {
  PermanentCode pc;
  try {
    std::vector<LoadedObject> all;
    dl_iterate_phdr(&listLoaded, &all);
    if (all.empty()) return pc;
    // The first object listed is the executable.
    std::vector<bool> permanent(all.size(), false);
    std::vector<std::size_t> todo{0};
    permanent[0] = true;
    while (!todo.empty()) {
      const std::size_t at = todo.back();
      todo.pop_back();
      for (const std::string& name : all[at].needed) {
        for (std::size_t j = 1; j < all.size(); ++j) {
          if (!permanent[j] && !all[j].soname.empty() && all[j].soname == name) {
            permanent[j] = true;
            todo.push_back(j);
          }
        }
      }
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!permanent[i]) continue;
      for (const auto& [lo, hi] : all[i].code) {
        if (pc.count == PermanentCode::maxRanges) return pc;
        pc.lo[pc.count] = lo;
        pc.hi[pc.count] = hi;
        ++pc.count;
      }
    }
  } catch (...) {
    pc.count = 0;  // out of memory: everything counts as unloadable
  }
  return pc;
}

// Off the warm path: asked when a rule is computed.
bool isPermanent(std::uintptr_t at) {
  static const PermanentCode code = findPermanentCode();
  for (int i = 0; i < code.count; ++i) {
    if (at >= code.lo[i] && at < code.hi[i]) return true;
  }
  return false;
}

// True when [addr, addr + len) lies inside a loaded object's readable and
// executable segment. For code addresses that come from the stack and have
// no frame information; off the warm path.
bool inExecutableSegment(std::uintptr_t addr, std::size_t len) {
  struct Query {
    std::uintptr_t addr;
    std::size_t len;
    bool found;
  } q{addr, len, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* qq = static_cast<Query*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & (PF_R | PF_X)) != (PF_R | PF_X)) continue;
          const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
          if (qq->addr >= lo && qq->addr - lo <= ph.p_memsz &&
              ph.p_memsz - (qq->addr - lo) >= qq->len) {
            qq->found = true;
            return 1;
          }
        }
        return 0;
      },
      &q);
  return q.found;
}

// The rule for code address `at` (a return address - 1, or the exact
// address of the walk's first instruction), as the objects loaded now say.
Rule computeRuleNow(std::uintptr_t at) {
  Rule rule;
  dwarf_eh_bases bases{};
  const auto* fde =
      static_cast<const std::uint8_t*>(_Unwind_Find_FDE(reinterpret_cast<void*>(at), &bases));
  if (fde == nullptr) {
    // No frame information ends the walk, as it ends the system unwinder's,
    // except for the signal return trampoline (mov $15,%rax; syscall) that
    // the system unwinder recognises by its code.
    static constexpr std::uint8_t sigreturn[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00,
                                                 0x00, 0x00, 0x0f, 0x05};
    if (!inExecutableSegment(at + 1, sizeof sigreturn) ||
        std::memcmp(reinterpret_cast<const void*>(at + 1), sigreturn, sizeof sigreturn) != 0) {
      rule.kind = Last;
    }
    return rule;
  }
  const std::uint8_t* body = nullptr;
  const std::uint8_t* end = nullptr;
  if (!record(fde, body, end)) return rule;
  Reader r{body, end};
  const std::uint32_t ciePointer = r.fixed<std::uint32_t>();
  Cie cie;
  if (!r.ok || !parseCie(body - ciePointer, cie)) return rule;
  const std::uintptr_t start = r.pointer(cie.fdeEncoding);
  r.pointer(static_cast<std::uint8_t>(cie.fdeEncoding & 0x0f));  // range
  if (cie.augmented) {
    const std::uint64_t len = r.uleb();
    if (len > static_cast<std::uint64_t>(r.end - r.p)) return rule;
    r.p += len;
  }
  if (!r.ok) return rule;
  RowState initial;
  if (!runInsns(cie.insns, cie.end, cie, start, ~std::uintptr_t{0}, initial, initial)) return rule;
  RowState row = initial;
  if (!runInsns(r.p, end, cie, start, at, initial, row)) return rule;
  if (row.ra == RowState::Undefined) {
    rule.kind = Last;
    return rule;
  }
  if (row.ra != RowState::Offset || row.raOffset != -8) return rule;
  if (row.cfaReg != regSp && row.cfaReg != regBp) return rule;
  if (row.bp != RowState::Same && row.bp != RowState::Offset) return rule;
  if (row.cfaOffset < INT32_MIN || row.cfaOffset > INT32_MAX) return rule;
  if (row.bpOffset < INT16_MIN || row.bpOffset > INT16_MAX) return rule;
  rule.kind = Step;
  rule.cfaOnBp = row.cfaReg == regBp;
  rule.bpSaved = row.bp == RowState::Offset;
  rule.bpOffset = row.bpOffset;
  rule.cfaOffset = row.cfaOffset;
  return rule;
}

Rule computeRule(std::uintptr_t at) {
  Rule rule = computeRuleNow(at);
  if (rule.kind != Unknown) rule.permanent = isPermanent(at);
  return rule;
}

// --- The rule cache ---------------------------------------------------

// Open addressing over fixed slots. A writer claims a free slot by a CAS
// from 0 to its key with the Busy bit, stores the rule, then publishes the
// plain key with release; a reader that sees the plain key (acquire) sees
// the rule. Busy slots read as misses. When the probe run is exhausted the
// rule is computed and used without caching.
//
// Rules for code that is never unloaded (Permanent) are used as found.
// Any other rule is used, and such a rule stored, only once the capture
// has read the load counters and found them equal to `tableGen`; the first
// such frame of a capture reads them. A capture that sees newer counters
// empties the table of all but permanent rules (one thread at a time,
// under `clearing`) and then publishes the new generation; until then,
// captures of the new generation walk those frames without the table. A
// capture that read older counters may still use and fill the table
// meanwhile: it only ever looks up its own live frames, whose code cannot
// be unloaded while it runs, so what it reads and writes is right for the
// objects loaded now; an unload after it returns moves the counters again
// and empties the table again.
constexpr std::size_t tableSize = 8192;  // a power of two
constexpr int maxProbes = 16;
constexpr std::uintptr_t busy = std::uintptr_t{1} << 63;
constexpr std::uint64_t permanentBit = 16;  // Rule::permanent, packed

struct Slot {
  std::atomic<std::uintptr_t> key{0};
  std::atomic<std::uint64_t> rule{0};
};

// Zero-initialised static storage: no guard, no allocation on first use.
constinit Slot slots[tableSize];
constinit std::atomic<std::uint64_t> tableGen{0};  // 0: not yet set up
constinit std::atomic<bool> clearing{false};

// Whether a capture that read load generation `gen` may use the table.
bool tableUsable(std::uint64_t gen) {
  const std::uint64_t have = tableGen.load(std::memory_order_acquire);
  if (have == gen) return true;
  if (gen == 0 || gen < have) return false;  // counters unknown, or already superseded
  if (clearing.exchange(true, std::memory_order_acquire)) return false;
  if (tableGen.load(std::memory_order_relaxed) < gen) {
    for (Slot& s : slots) {
      // A slot being written (Busy) is left to its writer: zeroing it would
      // let a second writer claim it and the two rules mix. The rule being
      // written is for a live frame of the writer's, so it is right now.
      // A published key changes only here, so the check and the store
      // cannot be overtaken.
      const std::uintptr_t k = s.key.load(std::memory_order_acquire);
      if (k == 0 || (k & busy) != 0) continue;
      if (!Rule::unpack(s.rule.load(std::memory_order_relaxed)).permanent) {
        s.key.store(0, std::memory_order_relaxed);
      }
    }
    tableGen.store(gen, std::memory_order_release);
  }
  clearing.store(false, std::memory_order_release);
  return tableGen.load(std::memory_order_acquire) == gen;
}

// Whether this capture may use and fill the table's unloadable rules;
// the load counters are read on first need.
struct Validity {
  bool checked = false;
  bool usable = false;
  bool check() {
    if (!checked) {
      checked = true;
      usable = tableUsable(LoadGeneration());
    }
    return usable;
  }
};

// A miss: computes the rule and stores it in the free slot `s` when it may.
[[gnu::noinline]] std::uint64_t ruleOnMiss(Slot& s, std::uintptr_t at, Validity& valid) {
  const Rule r = computeRule(at);
  if (!r.permanent && !valid.check()) return r.pack();
  std::uintptr_t k = 0;
  if (s.key.compare_exchange_strong(k, at | busy, std::memory_order_relaxed)) {
    s.rule.store(r.pack(), std::memory_order_relaxed);
    s.key.store(at, std::memory_order_release);
  }
  return r.pack();
}

[[gnu::noinline]] std::uint64_t ruleUncached(std::uintptr_t at) { return computeRule(at).pack(); }

// The packed rule for `at`. The warm path is a few loads; a hit on an
// unloadable rule in a capture that has not read the load counters yet
// reads them and looks again, since reading them may empty the table.
inline std::uint64_t ruleFor(std::uintptr_t at, Validity& valid) {
  for (int round = 0; round < 2; ++round) {
    std::size_t h = (at * 0x9E3779B97F4A7C15ull) >> 51;
    bool again = false;
    for (int probe = 0; probe < maxProbes; ++probe, h = (h + 1) & (tableSize - 1)) {
      Slot& s = slots[h];
      const std::uintptr_t k = s.key.load(std::memory_order_acquire);
      if (k == at) {
        const std::uint64_t r = s.rule.load(std::memory_order_relaxed);
        if ((r & permanentBit) != 0 || (valid.checked && valid.usable)) return r;
        if (valid.checked) return ruleUncached(at);
        valid.check();
        again = true;
        break;
      }
      if (k == 0) return ruleOnMiss(s, at, valid);
    }
    if (!again) break;
  }
  return ruleUncached(at);
}

// The calling thread's stack, [lo, hi); both 0 when it cannot be known.
struct StackBounds {
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;
  bool asked = false;
};

constinit thread_local StackBounds threadStack;

const StackBounds& stackBounds() {
  StackBounds& b = threadStack;
  if (!b.asked) {
    // Once per thread. For the main thread this reads /proc/self/maps.
    b.asked = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        b.lo = reinterpret_cast<std::uintptr_t>(addr);
        b.hi = b.lo + size;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return b;
}

// Walks from the registers of this very function (read at the asm below)
// up the stack. Returns -1 when the walk needs the system unwinder: a frame
// whose rule it does not model, or a stack it cannot bound (an alternate
// signal stack, a coroutine's own stack).
[[gnu::noinline]] int captureFast(std::uintptr_t* pcs, int max, int skip) {
  std::uintptr_t ip = 0, sp = 0, bp = 0;
  asm volatile(
      "lea 0(%%rip), %0\n\t"
      "mov %%rsp, %1\n\t"
      "mov %%rbp, %2"
      : "=r"(ip), "=r"(sp), "=r"(bp));
  const StackBounds& stack = stackBounds();
  if (sp < stack.lo || sp >= stack.hi) return -1;
  const std::uintptr_t top = stack.hi;
  Validity valid;
  // The first address is exact; the later ones are return addresses, whose
  // call instruction lies one byte back.
  std::uintptr_t at = ip;
  int count = 0;
  for (;;) {
    const Rule rule = Rule::unpack(ruleFor(at, valid));
    if (rule.kind == Last) break;
    if (rule.kind != Step) return -1;
    const std::uintptr_t cfa =
        (rule.cfaOnBp ? bp : sp) + static_cast<std::uintptr_t>(rule.cfaOffset);
    // The caller's frame lies above this one and on this thread's stack:
    // sp <= cfa - 8 and cfa <= top, so the return address read is in bounds.
    if (cfa < sp + 8 || cfa > top || cfa < 8) break;
    std::uintptr_t ra = 0;
    std::memcpy(&ra, reinterpret_cast<const void*>(cfa - 8), sizeof ra);
    if (rule.bpSaved) {
      const std::uintptr_t bpAt = cfa + static_cast<std::uintptr_t>(rule.bpOffset);
      if (bpAt < sp || bpAt > top - 8) break;
      std::memcpy(&bp, reinterpret_cast<const void*>(bpAt), sizeof bp);
    }
    sp = cfa;
    if (ra == 0) break;
    if (skip > 0) {
      --skip;
    } else {
      pcs[count++] = ra;
      if (count == max) break;
    }
    at = ra - 1;
  }
  return count;
}

#endif  // ORVIK_FAST_UNWIND

}  // namespace

// noinline: both walks count this function's own frame among the skipped.
[[gnu::noinline]] int CaptureStack(std::uintptr_t* pcs, int max, int skip) noexcept {
  if (pcs == nullptr || max <= 0) return 0;
  if (skip < 0) skip = 0;
#ifdef ORVIK_FAST_UNWIND
  // captureFast's first return address is the one into this function.
  const int fast = captureFast(pcs, max, skip + 1);
  if (fast >= 0) return fast;
#endif
  // _Unwind_Backtrace reports captureWithUnwinder's frame, then this one.
  const int n = captureWithUnwinder(pcs, max, skip + 2);
  asm volatile("" ::: "memory");  // no tail call: this frame must stay
  return n;
}

std::uint64_t LoadGeneration() noexcept {
  std::uint64_t gen = 0;
  dl_iterate_phdr(&readLoadCounts, &gen);
  return gen;
}

[[gnu::noinline]] int CaptureStackWithUnwinder(std::uintptr_t* pcs, int max, int skip) noexcept {
  if (pcs == nullptr || max <= 0) return 0;
  const int n = captureWithUnwinder(pcs, max, (skip < 0 ? 0 : skip) + 2);
  asm volatile("" ::: "memory");
  return n;
}

}  // namespace orvik::detail
