// Export macro of grafqv9m. Symbols are hidden by default; what a game may
// use is marked with GRAFQV9M_API.
#pragma once
#ifndef GRAFQV9M_API
#define GRAFQV9M_API __attribute__((visibility("default")))
#endif
