// Export macro of ufs_qv9m. Symbols are hidden by default; what a game may
// use is marked with UFS_QV9M_API.
#pragma once
#define UFS_QV9M_API __attribute__((visibility("default")))
