/* A stand-in for the Rversion.h of R 4.6, put ahead of R's own include
 * folder by tools/check-api.sh, so that the package's sources (and cpp4r's
 * headers) compile the branches that current R compiles. It also declares
 * the entry points that those branches call and that older headers lack:
 * the objects are only inspected, never linked or run. */
#ifndef R_VERSION_H
#define R_VERSION_H

#define R_VERSION 263680
#define R_NICK "stand-in"
#define R_Version(v, p, s) (((v) * 65536) + ((p) * 256) + (s))
#define R_MAJOR "4"
#define R_MINOR "6.0"

#include <Rinternals.h>

#ifndef R_PRIdXLEN_T
#define R_PRIdXLEN_T "td"
#endif

#ifdef __cplusplus
extern "C" {
#endif
int ANY_ATTRIB(SEXP x);
SEXP R_getVar(SEXP sym, SEXP rho, Rboolean inherits);
const SEXP* VECTOR_PTR_RO(SEXP x);
#ifdef __cplusplus
}
#endif

#endif
