// Export macro of snd_qv9m. Symbols are hidden by default; what a game may
// use is marked with SND_QV9M_API.
#pragma once
#define SND_QV9M_API __attribute__((visibility("default")))
