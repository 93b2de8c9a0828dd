/* SPDX-License-Identifier: MIT */
/* A tiny C host built against the installed package: the text of one document through
 * libxmltext, and the module's own header compiled alongside to show it is installed whole. */
#include <stdio.h>

#include <xmlfilter/xmlfilter.h>
#include <xmlfilter/xmltext.h>

static int32_t Print(void* user, const char* utf8, uint32_t size) {
  (void)user;
  return fwrite(utf8, 1, size, stdout) == size ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  XmlTextModule* module = NULL;
  XmlTextResult r = XMLTEXT_RESULT_INIT;
  if (XmlTextLoad(NULL, &module, &r) != XmlTextOk) {
    fprintf(stderr, "host: %s\n", r.Message);
    return 1;
  }
  XmlTextSink sink = XMLTEXT_SINK_INIT;
  sink.Text = Print;
  XmlTextExtractPath(module, argv[1], NULL, &sink, &r);
  fprintf(stderr, "module %s, libxmltext %s, charset %s, context %u bytes\n",
          XmlTextModulePath(module), XmlTextVersion(), r.CharSetName, (unsigned)sizeof(XmlProc));
  XmlTextUnload(module);
  return r.Code == XmlTextOk ? 0 : 1;
}
