/// @file norldb.h
/// Umbrella header: the whole public interface of libnorldb.
#pragma once

#include <norldb/NorlDbTypes.h>
#include <norldb/NorlVectorDb.h>
#include <norldb/NorlVectorDbBuild.h>
#include <norldb/NorlVectorDbLayer.h>
#include <norldb/NorlVectorDbLayerBuild.h>
#include <norldb/NorlVectorTileDb.h>
#include <norldb/TileBoxTake.h>
