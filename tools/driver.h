// xmltext's host side: loading the module by dlopen and driving one document through it as a
// host does. Everything one document needs lives in its own run, so several documents can be
// driven on several threads, each on its own context.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/xmlfilter.h"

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

// The library built beside the executable: <dir>/libxmlfilter.so, else <dir>/../libxmlfilter.so.
std::string DefaultModulePath();

enum class XmpMode { None, Object, Props };

struct RunOptions {
  XmpMode Xmp = XmpMode::None;
  std::string XmpDir;       // object mode: where each packet's bytes go, empty for nowhere
  bool Trace = false;
  int ResumeEvery = 0;      // stop at every N-th break and move to a fresh context; 0 never
  bool Info = false;
  bool MultipleInputs = false;  // props output then names the document before its packets
};

// What one document produced; written out by the caller in input order.
struct RunResult {
  std::string Output;    // the text (or the trace), UTF-8
  std::string Messages;  // lines for standard error, in the order they arose
  std::string Props;     // --xmp=props lines
  bool Failed = false;   // a "xmltext: FILE: cause" line is among the messages
};

// Drives one document: "-" is standard input, read whole first (the caller passes its bytes).
RunResult RunDocument(const Module& module, const RunOptions& options, const std::string& path,
                      const std::string* stdinBytes);

// Installs the XMP importer hook that --xmp=props needs; once per process.
void InstallPropsHook();

}  // namespace xmltext
