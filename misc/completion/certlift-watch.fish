# fish completion for certlift-watch: the options, with one dash or two,
# file names as the value of -acme (also written -acme=FILE), durations for
# -timeout, and a command after -exec.
complete -c certlift-watch -f
complete -c certlift-watch -o acme -l acme -r -F -d 'Store file to watch (default acme.json)'
complete -c certlift-watch -o domain -l domain -x -d 'Export only entries whose names contain this text'
complete -c certlift-watch -o exec -l exec -x -a '(__fish_complete_command)' -d 'Program to run as given after an export that changed files ({} for their names)'
complete -c certlift-watch -o timeout -l timeout -x -a '30s 1m 2m 5m' -d 'End the program of -exec after this long (default 1m)'
complete -c certlift-watch -o once -l once -d 'Export once, run the program of -exec if files changed, and exit'
complete -c certlift-watch -o version -l version -d 'Print the version and exit'
complete -c certlift-watch -s h -o help -d 'Print the usage and exit'
