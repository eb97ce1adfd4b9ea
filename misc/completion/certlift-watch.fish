# fish completion for certlift-watch: the options, with one dash or two,
# file names as the value of -acme (also written -acme=FILE), and a command
# after -exec.
complete -c certlift-watch -f
complete -c certlift-watch -o acme -l acme -r -F -d 'Store file to watch (default acme.json)'
complete -c certlift-watch -o domain -l domain -x -d 'Export only entries whose names contain this text'
complete -c certlift-watch -o exec -l exec -x -a '(__fish_complete_command)' -d 'Program to run after an export that changed files'
complete -c certlift-watch -s h -o help -d 'Print the usage and exit'
