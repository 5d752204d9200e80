#pragma once
// The certificate-selection dialog. Like the open-file dialog (commdlg.h) it is shown by a
// chooser program: TESMAR_DIALOG when set, else zenity when there is a display; without
// either, or when the program cannot be started, it fails with
// ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION.
//
// TESMAR_DIALOG is run as "$TESMAR_DIALOG certificate" with one line per offered
// certificate on its standard input:
//   <SHA-1 thumbprint, 40 upper-case hex digits>\t<subject>\t<issuer>\t<NotAfter, UTC>
// and prints the chosen thumbprint, or nothing to cancel.

#include "wincrypt.h"

// The context of the chosen certificate (the caller frees it), or null with the last error
// ERROR_CANCELLED when the user cancels, or another code when the dialog fails.
PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND hwnd,
                                                    LPCWSTR pwszTitle, LPCWSTR pwszDisplayString,
                                                    DWORD dwDontUseColumn, DWORD dwFlags,
                                                    void* pvReserved);
