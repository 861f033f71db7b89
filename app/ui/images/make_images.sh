#!/bin/sh
# Draws the program's own small pictures (ImageMagick); run again after a change.
set -eu
cd "$(dirname "$0")"
mkdir -p articles menu categories icons32
d16() { convert -size 16x16 xc:none "$@"; }
# Priorities: low is a blue arrow down, high a red exclamation mark.
d16 -fill '#2f6fd0' -draw 'polygon 8,14 2,6 6,6 6,2 10,2 10,6 14,6' articles/low.png
d16 -fill '#d02f2f' -draw 'roundrectangle 6,1 10,10 2,2' -draw 'circle 8,13 8,15' articles/high.png
# Commands: the document sources, the default template and the product button.
d16 -fill '#f4f4f4' -stroke '#555555' -draw 'rectangle 2,1 11,12' -draw 'rectangle 5,4 14,15' menu/161.png
d16 -fill '#e8c050' -stroke '#8a6a10' -draw 'rectangle 1,4 14,13' -fill '#f4e0a0' -draw 'rectangle 4,7 11,11' menu/162.png
d16 -fill '#e8c050' -stroke '#8a6a10' -draw 'polygon 1,3 6,3 7,5 14,5 14,13 1,13' menu/163.png
d16 -fill '#ffffff' -stroke '#555555' -draw 'rectangle 3,1 12,14' -draw 'line 5,5 10,5' -draw 'line 5,8 10,8' -draw 'line 5,11 9,11' menu/164.png
d16 -fill '#f0c020' -stroke '#a07000' -draw 'polygon 8,1 10,6 15,6 11,9 13,15 8,11 3,15 5,9 1,6 6,6' menu/236.png
d16 -stroke '#c02020' -strokewidth 3 -draw 'line 3,3 13,13' -draw 'line 13,3 3,13' menu/238.png
# Categories: folders in eight colours.
i=0
for c in '#e8c050' '#6aa84f' '#3d85c6' '#cc4125' '#8e7cc3' '#45818e' '#e69138' '#999999'; do
    d16 -fill "$c" -stroke '#404040' -draw 'polygon 1,3 6,3 7,5 14,5 14,13 1,13' categories/$i.png
    i=$((i + 1))
done
# The manager's large pictures: a local base, a server, a backup, an open folder.
d32() { convert -size 32x32 xc:none "$@"; }
d32 -fill '#3d85c6' -stroke '#1c4587' -draw 'ellipse 16,8 12,4 0,360' -draw 'rectangle 4,8 28,24' -draw 'ellipse 16,24 12,4 0,180' icons32/local.png
d32 -fill '#999999' -stroke '#404040' -draw 'rectangle 8,2 24,30' -fill '#6aa84f' -draw 'rectangle 11,6 21,8' -draw 'rectangle 11,11 21,13' icons32/remote.png
d32 -fill '#e69138' -stroke '#783f04' -draw 'rectangle 4,10 28,28' -draw 'polygon 4,10 10,4 22,4 28,10' icons32/backup.png
d32 -fill '#e8c050' -stroke '#8a6a10' -draw 'polygon 2,6 12,6 14,10 30,10 30,28 2,28' icons32/open.png
