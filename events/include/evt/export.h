// Export macro of Evt_qv9m. Symbols are hidden by default; what a game and the
// input plug-ins may use is marked with EVT_QV9M_API.
#pragma once
#define EVT_QV9M_API __attribute__((visibility("default")))
