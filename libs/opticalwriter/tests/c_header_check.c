/* Compile check: the export header is plain C and every export is callable from C. */
#include "libs/opticalwriter/opticalwriter.h"

/* Passes each export arguments of its declared C types, in the order a session would use them:
   start, queries, label, burn, erase, tray, image files, shutdown. A declaration that needs C++
   stops the compile. */
int opticalwriter_c_header_check(void);

int opticalwriter_c_header_check(void) {
  int count = 0;
  char name[520];
  int length = 0;
  uint64_t freeBytes = 0, totalBytes = 0;
  int blank = 0;
  const char *paths[1] = {"/tmp/boot.iso"};
  /* C needs only a pointer to this struct, so the type may stay incomplete here. */
  struct burn_source *stream = 0;
  BurnStatusInfo info = {0};
  BurnStatusCallback onBurn = 0;
  EraseStatusCallback onErase = 0;
  (void)info;
  /* The count is asked for only after a successful start; on failure the value returned is the
     message export's own result. */
  if (!Imapi_Init() || !Imapi_GetDeviceCount(&count))
    return Imapi_GetErrorMessage(name, sizeof name, &length);
  Imapi_GetDeviceName(0, name, sizeof name, &length);
  Imapi_GetAllSupperType(u'E', name, sizeof name, &length);
  Imapi_GetDiskInfo(u'E', &freeBytes, &totalBytes, &blank);
  Imapi_GetMediaIsBlank(u'E', &blank);
  Imapi_GetIsWritable(u'E', &blank);
  Imapi_SetVolumeLabel("RESCUE");
  Imapi_GetVolumeLabel(name, sizeof name, &length);
  Imapi_BurnStatusCallBack(onBurn);
  Imapi_EraseStatusCallBack(onErase);
  Imapi_BurnEx(u'E', paths, 1);
  Imapi_Burn(u'E', paths[0]);
  Imapi_CancelBurn(u'E');
  Imapi_DiscBlanker(u'E', 1);
  Imapi_MoveMedium(u'E', 0);
  Imapi_GetDevicePath(u'E', name, sizeof name, &length);
  Imapi_CreateIsoFileStream("/tmp/x.iso", paths, 1, 10, &stream);
  Imapi_IncludeFile("/tmp/x.iso", paths[0]);
  Imapi_unInit();
  return Imapi_GetErrorCode();
}
