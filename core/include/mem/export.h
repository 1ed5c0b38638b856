// Export macro of mem_qv9m. Symbols are hidden by default; what a game may
// use is marked with MEM_QV9M_API.
#pragma once
#define MEM_QV9M_API __attribute__((visibility("default")))
