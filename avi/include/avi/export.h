// Export macro of avi_qv9m. Symbols are hidden by default; what a game may
// use is marked with AVI_QV9M_API.
#pragma once
#ifndef AVI_QV9M_API
#define AVI_QV9M_API __attribute__((visibility("default")))
#endif
