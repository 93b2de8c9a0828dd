// SPDX-License-Identifier: MIT
// libxmltext's host side: loading the module by dlopen and driving one document through it as
// a host does. Everything one document needs lives in its own run, so several documents can be
// driven on several threads, each on its own context.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "xmlfilter/xmlfilter.h"
#include "xmlfilter/xmltext.h"

namespace xmltext {

// A module that cannot be used; the message names the cause.
struct ModuleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The entry points, found through VwGetRtns, and the answers of VwGetInfo.
struct Module {
  std::string Path;
  void* Handle = nullptr;

  decltype(&VwStreamOpen) StreamOpen = nullptr;
  decltype(&VwStreamSection) StreamSection = nullptr;
  decltype(&VwStreamRead) StreamRead = nullptr;
  decltype(&VwStreamTell) StreamTell = nullptr;
  decltype(&VwStreamSeek) StreamSeek = nullptr;
  decltype(&VwGetInfo) GetInfo = nullptr;
  decltype(&VwGetData) GetData = nullptr;
  decltype(&VwSetData) SetData = nullptr;
  decltype(&VwLocalUp) LocalUp = nullptr;
  decltype(&VwLocalDown) LocalDown = nullptr;
  decltype(&VwAllocProc) AllocProc = nullptr;
  decltype(&VwFreeProc) FreeProc = nullptr;
  decltype(&VwSetUser) SetUser = nullptr;
  decltype(&VwSetSoRtn) SetSoRtn = nullptr;
  decltype(&VwStreamClose) StreamClose = nullptr;

  uint16_t SaveBlockSize = 0;
  uint16_t FilterStateSize = 0;
  uint16_t XmlInitSize = 0;
  uint16_t Info4 = 0, Info5 = 0, Info10 = 0, Info11 = 0;
  uint32_t Marker = 0, Info13 = 0;
  std::vector<uint16_t> FileIds;
  std::string BuildDate, BuildTime;

  // Loads and checks the module; throws ModuleError.
  static Module Load(const std::string& path);
  // What --info prints about the module, one "name: value" line each.
  std::string Describe() const;
};

// The module by its SONAME (libxmlfilter.so.8), the ABI this library was built for, in the
// directory this library was loaded from. The unversioned name is a development link.
std::string DefaultModulePath();

enum class XmpMode { None, Object, Props };

struct RunOptions {
  XmpMode Xmp = XmpMode::None;
  bool Trace = false;
  int ResumeEvery = 0;    // stop at every N-th break and move to a fresh context; 0 never
  uint32_t BufferKb = 0;  // OptionBufferKb for this document's thread; 0 leaves it as it is
};

// One document's input: an I/O object of the stand-in host. Cut: the input went on past the
// bytes the object holds, which are all that was copied of it.
struct Input {
  HostIo* Io = nullptr;
  bool Cut = false;
};

// Drives one document through input.Io, which it closes, and hands what comes out to sink.
// result comes cleared (or filled by OpenPath); its Code and Message stay those of the first
// failure.
void RunDocument(const Module& module, const RunOptions& options, const Input& input,
                 const XmlTextSink& sink, XmlTextResult& result);

// An input that cannot seek is copied no further than this: the module reads nothing at or
// past ReadLimitOffset, so the copy holds every byte it can read and one more, which tells that
// more follow.
constexpr uint64_t SpoolLimit = uint64_t(ReadLimitOffset) + 1;

// Makes the I/O object over a path or a descriptor: a regular file directly, anything else
// spooled to an unlinked temporary file first, up to spoolLimit bytes. No Io, with result's
// Code and Message set, when that cannot be done.
Input OpenPath(const char* path, XmlTextResult& result);
Input OpenFd(int fd, XmlTextResult& result, uint64_t spoolLimit = SpoolLimit);

}  // namespace xmltext
