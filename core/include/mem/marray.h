// Dynamic arrays held in one movable block through a handle.
#pragma once
