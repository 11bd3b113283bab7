#!/bin/bash
# One calibration over the ranks of a Slurm job: rank 0 runs the pipeline and writes the outputs,
# the other ranks serve its shared-mode calibration. The run folder's definition says
#     parallelization: {enabled: true, num_processes: 1, mode: shared, backend: mpi}
# (num_processes is not used by the mpi backend: the workers are the job's other ranks).
# Every rank reads the run folder, so it must sit on a file system all nodes share.
#SBATCH --job-name=run_forecast
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=16
#SBATCH --time=01:00:00
#SBATCH --output=run_forecast_%j.log

set -euo pipefail
RUN_FOLDER=${RUN_FOLDER:?set RUN_FOLDER to the run folder}
cd "${SLURM_SUBMIT_DIR}"   # truth paths in the definition are taken from here
mpirun build/run_forecast --folder_path "${RUN_FOLDER}" --seed "${SEED:-20231007}"
