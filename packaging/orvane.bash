# bash completion for orvane                                  -*- shell-script -*-
#
# What orvane takes, as tables: a new command, option or value list is one line.
# Value kinds: @image (the files the window opens, by the extensions below), @heightmap (the
# files the commands read), @format (the formats a normal map is written in), @dir (folders),
# @file (any file), @number and @text (nothing to offer); anything else is the list of words
# allowed. The formats come from the program's own list of them (`orvane --help`), asked once.

_orvane_image_extensions="bmp"

# The extensions of the formats the program reads ("read") or writes ("written").
_orvane_formats()
{
    local which=$1 program=${COMP_WORDS[0]:-orvane}
    [[ -n ${_orvane_help+set} ]] || _orvane_help=$(command "$program" --help 2>/dev/null)
    awk -v which="$which" '
        /^Formats/ { on = 1; next }
        on && !/^ / { on = 0 }
        on && /^  [^ ]/ { n = split(substr($0, 1, index($0, "read:") - 1), names, " ")
                          if (which == "read" && $0 !~ /read: no$/) for (i = 1; i <= n; i++) print names[i] }
        on && /^ +written: / && which == "written" && $0 !~ /written: no$/ { print names[1] }
    ' <<<"$_orvane_help"
}

# The commands and the options each one takes; "orvane" is the program without a command.
declare -gA _orvane_options=(
    [orvane]="--help --version --preview"
    [convert]="--help --output-dir -o --suffix --format --jobs --memory --tiles --only --tile-overlap --channel --strength --directx --edges --depth --compression --dds --dds-legacy --mipmaps --no-mipmaps --kernel --invert --flip-x --normal-z --two-channel --pixel-size --height-range --height-scale --nodata --size --byte-order --flip-rows"
    [batch]="--help --prefix --first --last --jobs --memory --input-ext --format --channel --strength --directx --edges --depth --compression --dds --dds-legacy --mipmaps --no-mipmaps --kernel --invert --flip-x --normal-z --two-channel --pixel-size --height-range --height-scale --nodata --size --byte-order --flip-rows"
)

# The arguments that are not options, in order; a kind ending in "..." repeats.
declare -gA _orvane_arguments=(
    [orvane]="@image"
    [convert]="@heightmap..."
    [batch]="@dir"
)

# The value of each option that takes one (an option not listed here takes none).
declare -gA _orvane_values=(
    [--prefix]=@text
    [--first]=@number
    [--last]=@number
    [--jobs]=@number
    [--memory]=@number
    [--output-dir]=@dir
    [-o]=@dir
    [--suffix]=@text
    [--format]=@format
    [--input-ext]=@heightmap-extension
    [--channel]="red green blue alpha Y R G B A"
    [--strength]=@number
    [--edges]="wrap clamp"
    [--depth]="8 16"
    [--dds]="bc5 bc3n bc1 rgba8"
    [--kernel]="sobel scharr prewitt central sobel5"
    [--normal-z]="full unsigned"
    [--compression]="fast small"
    [--pixel-size]=@number
    [--height-range]=@number
    [--height-scale]=@number
    [--nodata]=@number
    [--size]=@text
    [--byte-order]="little big"
    [--tiles]=@text
    [--only]=@text
    [--tile-overlap]="0 1"
)

# Adds to COMPREPLY what `kind` offers for the word `cur`.
_orvane_offer()
{
    local kind=$1 cur=$2 ext pattern j c extensions=$_orvane_image_extensions
    case $kind in
        @format)
            mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "$(_orvane_formats written)" -- "$cur")
            ;;
        @heightmap-extension)
            mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "$(_orvane_formats read)" -- "$cur")
            ;;
        @image | @heightmap)
            [[ $kind == @heightmap ]] && extensions=$(_orvane_formats read)
            for ext in $extensions; do
                # Case-blind: "bmp" matches *.bmp, *.BMP, *.Bmp...
                pattern=""
                for ((j = 0; j < ${#ext}; j++)); do
                    c=${ext:j:1}
                    pattern+="[${c,,}${c^^}]"
                done
                mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -X "!*.$pattern" -- "$cur")
            done
            mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -d -- "$cur")
            compopt -o filenames 2>/dev/null
            ;;
        @dir)
            mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -d -- "$cur")
            compopt -o filenames 2>/dev/null
            ;;
        @file)
            mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$cur")
            compopt -o filenames 2>/dev/null
            ;;
        @number | @text) ;;
        *)
            mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "$kind" -- "$cur")
            ;;
    esac
}

_orvane()
{
    COMPREPLY=()
    local cword=$COMP_CWORD
    local -a words=("${COMP_WORDS[@]}")
    local cur=${words[cword]-} prev=""

    # bash splits "--first=5" into "--first", "=", "5": the value belongs to the option.
    if [[ $cur == "=" ]]; then
        prev=${words[cword - 1]}
        cur=""
    elif ((cword > 1)) && [[ ${words[cword - 1]} == "=" ]]; then
        prev=${words[cword - 2]}
    elif ((cword > 0)); then
        prev=${words[cword - 1]}
        # A value given as the next word.
        [[ $prev == -* && -n ${_orvane_values[$prev]+set} ]] || prev=""
    fi
    if [[ -n $prev ]]; then
        [[ -n ${_orvane_values[$prev]+set} ]] && _orvane_offer "${_orvane_values[$prev]}" "$cur"
        return 0
    fi

    # The command, and how many arguments before the cursor are not options.
    local command=orvane count=0 ended="" i word
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ -z $ended && $word == "--" ]]; then
            ended=yes
        elif [[ -z $ended && $word == "=" ]]; then
            ((i++))
        elif [[ -z $ended && $word == -* ]]; then
            [[ -n ${_orvane_values[$word]+set} && ${words[i + 1]-} != "=" ]] && ((i++))
        elif ((i == 1)) && [[ $word != orvane && -n ${_orvane_options[$word]+set} ]]; then
            command=$word
        else
            ((count++))
        fi
    done

    if [[ -z $ended && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${_orvane_options[$command]}" -- "$cur")
        return 0
    fi
    if [[ -z $ended && $cword -eq 1 ]]; then
        local commands=("${!_orvane_options[@]}")
        mapfile -t COMPREPLY < <(compgen -W "${commands[*]}" -X orvane -- "$cur")
    fi

    local -a kinds
    read -r -a kinds <<<"${_orvane_arguments[$command]}"
    local kind=""
    if ((count < ${#kinds[@]})); then
        kind=${kinds[count]}
    elif ((${#kinds[@]} > 0)) && [[ ${kinds[-1]} == *... ]]; then
        kind=${kinds[-1]}
    fi
    kind=${kind%...}
    [[ -n $kind ]] && _orvane_offer "$kind" "$cur"
    return 0
}

complete -F _orvane orvane
